/*
 * Finds folder-share invitations from two sources and keeps them in one pending list guarded by
 * invites_mu_. One source is INBOX messages whose subject starts with kSubjectLead and whose body
 * holds a syncRequest; the other is access-rights helper answers that arrive as task events.
 * create opens the INBOX handle, loads the dismissed paths, rescans and sends the first helper
 * request; INBOX events and new sessions repeat both. New entries go to the registered callback.
 * accept subscribes the folder, dismiss records or marks it read, and both drop the entry.
 */
#include "share_invites/share_invites.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/log.h"
#include "platform/dirs.h"
#include "tolma/protocol.h"
#include "tolma/text.h"

namespace pelm::share_invites {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

auto lg() { return log::get("pelm_drive::share_invites"); }

// Minimum gap between helper requests sent by maybe_periodic_helper_scan.
constexpr auto kHelperPeriod = std::chrono::seconds(600);
constexpr std::string_view kReportSplit = "<folderReport ";
constexpr std::string_view kTaskSplit = "<taskEvent";
constexpr std::string_view kSubjectLead = "Access Control List:";
constexpr std::string_view kSubscribeKind = "filesSubscribe";

// Helper invites use kHelperPrefix plus the share path as UID, which is how accept and dismiss
// tell them from INBOX message UIDs.
bool is_helper(std::string_view uid) { return uid.starts_with(kHelperPrefix); }

// At most `n` bytes of `text`, cut back to the start of a UTF-8 character.
std::string_view head(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits `text` before every occurrence of `sep`; the text before the first
// occurrence is the first piece, the separator itself is dropped.
std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  // Each search starts past the previous separator; "x<a y<a z" split at "<a" gives "x", " y" and
  // " z".
  for (auto at = text.find(sep); at != std::string_view::npos; at = text.find(sep, from)) {
    pieces.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so output is never rescanned: "&amp;amp;" with
  // "&amp;" to "&" gives "&amp;".
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string decode_entities(std::string text) {
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  // &amp; goes last so "&amp;lt;" becomes "&lt;" and is not decoded a second time into "<".
  replace_all(text, "&amp;", "&");
  return text;
}

std::string string_member(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::set<std::string> load_dismissed(const std::optional<fs::path>& file) {
  std::set<std::string> out;
  // No path, an unreadable file, invalid JSON or a non-array give an empty set. A single
  // non-string element discards the whole list.
  if (!file) return out;
  auto text = common::read_file(*file);
  if (!text) return out;
  const json parsed = json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_string()) return {};
    out.insert(v.get<std::string>());
  }
  return out;
}

// One INBOX report chunk turned into an invitation, or nothing.
std::optional<ShareInvite> invite_from_chunk(tolma::TolmaClient& client, std::string_view piece) {
  // Pieces without "UID=", such as the text before the first report, are dropped without logging.
  if (piece.find("UID=") == std::string_view::npos) return std::nullopt;
  const auto mode = tolma::extract_attr(piece, "mode");
  if (mode != "added") {
    lg()->debug("[Invites] Skipping chunk mode={}", mode.value_or(""));
    return std::nullopt;
  }
  const auto uid = tolma::extract_attr(piece, "UID");
  if (!uid || uid->empty()) return std::nullopt;
  const std::string subject = extract_tag_text(piece, "Subject").value_or("");
  lg()->info("[Invites] Scanning UID {} subject=\"{}\"", *uid, subject);
  // Only subjects starting with kSubjectLead lead to the extra message_read round trip.
  if (!subject.starts_with(kSubjectLead)) return std::nullopt;
  const std::string sender =
      extract_tag_text(piece, "From").or_else([&] { return extract_tag_text(piece, "from"); }).value_or("");

  auto body = client.message_read(kFolder, *uid);
  if (!body) {
    lg()->warn("[Invites] folderRead UID {} failed: {}", *uid, body.error().message);
    return std::nullopt;
  }
  lg()->info("[Invites] folderRead UID {} returned {} bytes", *uid, body->size());
  lg()->info("[Invites] body head: {}", head(*body, 1500));

  std::optional<std::string> request, params;
  const auto open = body->find("<syncRequest");
  // The closing tag is looked for only after the opening one, and the block runs to the end of the
  // closing tag.
  const auto close = open == std::string::npos ? std::string::npos : body->find("</syncRequest>", open);
  if (close != std::string::npos) {
    const std::string_view block =
        std::string_view(*body).substr(open, close + std::string_view("</syncRequest>").size() - open);
    request = extract_tag_text(block, "request");
    params = extract_tag_text(block, "params");
  }
  // params must be non-empty and start with '~', and request must be non-empty; anything else is
  // logged and skipped.
  if (!request || !params || request->empty() || params->empty() || !params->starts_with('~')) {
    lg()->info("[Invites] UID {} subject matched but body did not contain valid <syncRequest>", *uid);
    return std::nullopt;
  }
  const std::string path = normalize_share_path(*params);
  if (*request != kSubscribeKind) {
    lg()->debug("[Invites] Skipping {} kind for UID {}", *request, *uid);
    return std::nullopt;
  }
  lg()->info("[Invites] Found share invite UID {} from {} for {}", *uid, sender, path);
  return ShareInvite{*uid, sender, subject, std::string(last_component(path)), path, *request};
}

// The invitations of one helper "pending" array, before de-duplication.
std::vector<ShareInvite> invites_from_pending(const json& pending, const std::set<std::string>& dismissed) {
  std::vector<ShareInvite> formed;
  for (const auto& entry : pending) {
    const std::string path = string_member(entry, "path");
    const std::string folder = string_member(entry, "folder");
    const std::string_view first_segment = std::string_view(folder).substr(0, folder.find('/'));
    // Paths under '~' whose folder starts with "Task Attachments" or "Event Attachments" are left
    // out, as are dismissed paths.
    if (path.starts_with('~') && (first_segment == "Task Attachments" || first_segment == "Event Attachments"))
      continue;
    if (dismissed.contains(path)) continue;
    std::string name = string_member(entry, "name");
    if (name.empty()) name = std::string(last_component(folder));
    // The UID is kHelperPrefix plus the path, which dismiss strips off again to record the
    // dismissed path.
    formed.push_back(ShareInvite{fmt::format("{}{}", kHelperPrefix, path), string_member(entry, "owner"), "",
                                 std::move(name), path, std::string(kSubscribeKind)});
  }
  return formed;
}

}  // namespace

// --- free functions ---------------------------------------------------------

std::optional<std::string> extract_tag_text(std::string_view xml, std::string_view tag) {
  // Only a bare <tag> matches, not one with attributes; the text up to the first closing tag after
  // it is trimmed.
  const std::string open = fmt::format("<{}>", tag);
  const auto start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = xml.find(fmt::format("</{}>", tag), from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tolma::trim(xml.substr(from, end - from)));
}

std::string normalize_share_path(std::string_view path) {
  std::string out;
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out.push_back(c);
  const auto slash = out.rfind('/');
  if (slash == std::string::npos) return out;
  const std::string_view last = std::string_view(out).substr(slash + 1);
  const std::string_view before = std::string_view(out).substr(0, slash);
  // A last component with a dot is dropped as a file name, but only when the rest still holds a
  // '/'. "~/a/b/c.txt" gives "~/a/b", while "~/c.txt" stays as it is.
  if (last.find('.') != std::string_view::npos && before.find('/') != std::string_view::npos) out.resize(slash);
  return out;
}

// --- construction -----------------------------------------------------------

std::optional<fs::path> ShareInviteScanner::dismissed_file() {
  const fs::path base = platform::dirs::config_dir();
  if (base == ".") return std::nullopt;  // no configuration directory known
  return base / "kelpo" / "pelm-drive" / "dismissed-shares.json";
}

ShareInviteScanner::ShareInviteScanner(std::shared_ptr<tolma::TolmaClient> client, std::shared_ptr<Clock> clock,
                                       std::optional<fs::path> dismissed_path)
    : client_(std::move(client)), clock_(std::move(clock)), dismissed_path_(std::move(dismissed_path)) {}

Result<std::shared_ptr<ShareInviteScanner>> ShareInviteScanner::create(std::shared_ptr<tolma::TolmaClient> client,
                                                                      std::shared_ptr<Clock> clock,
                                                                      std::optional<fs::path> dismissed_path) {
  // The INBOX must open under kFolder first, since rescan, message_read and message_mark_seen
  // address messages through that handle.
  if (auto opened = client->folder_open("INBOX", kFolder); !opened) return std::unexpected(opened.error());
  lg()->info("[Invites] Opened INBOX with handle '{}'", kFolder);
  std::shared_ptr<ShareInviteScanner> scanner(
      new ShareInviteScanner(std::move(client), std::move(clock), std::move(dismissed_path)));
  // Dismissed paths are loaded before the first helper request, so its answer already skips them.
  scanner->dismissed_ = load_dismissed(scanner->dismissed_path_);
  scanner->rescan();
  scanner->request_helper_scan();
  return scanner;
}

void ShareInviteScanner::set_new_invite_callback(std::optional<Callback> callback) {
  std::lock_guard lock(callback_mu_);
  callback_ = std::move(callback);
}

void ShareInviteScanner::announce(const std::vector<ShareInvite>& fresh) {
  if (fresh.empty()) return;
  std::lock_guard lock(callback_mu_);
  // The callback runs with callback_mu_ held, so it must not call set_new_invite_callback.
  if (!callback_) return;
  for (const auto& invite : fresh) (*callback_)(invite);
}

// --- INBOX discovery --------------------------------------------------------

void ShareInviteScanner::rescan() {
  auto reply = client_->request(fmt::format("<folderSync folder=\"{}\" limit=\"500\" id=\"isync_1\" />", kFolder));
  if (!reply) {
    lg()->warn("[Invites] folderSync failed: {}", reply.error().message);
    return;
  }
  const std::size_t chunks = count_of(*reply, kReportSplit);
  lg()->info("[Invites] folderSync returned {} report chunk(s)", chunks);
  if (chunks == 0) lg()->debug("[Invites] folderSync raw response (head): {}", head(*reply, 500));

  std::vector<ShareInvite> kept;
  for (std::string_view piece : split_at(*reply, kReportSplit))
    if (auto invite = invite_from_chunk(*client_, piece)) kept.push_back(std::move(*invite));
  if (kept.empty()) return;

  std::vector<ShareInvite> fresh;
  {
    std::lock_guard lock(invites_mu_);
    for (auto& invite : kept) {
      // Matching is by UID only, so an INBOX invite is added even when a helper entry has the same
      // path. Only newly added UIDs are announced, after invites_mu_ is released.
      const bool known =
          std::ranges::any_of(invites_, [&](const ShareInvite& i) { return i.uid == invite.uid; });
      if (known) continue;
      invites_.push_back(invite);
      fresh.push_back(std::move(invite));
    }
    lg()->info("[Invites] {} pending invite(s)", invites_.size());
  }
  announce(fresh);
}

// --- helper discovery -------------------------------------------------------

void ShareInviteScanner::request_helper_scan() {
  // Once a non-temporary error clears helper_available_, this returns at once and discovery uses
  // the INBOX alone.
  if (!helper_available_.load()) return;
  {
    std::lock_guard lock(helper_time_mu_);
    // The time is stamped before sending, so a failed or deferred request also restarts
    // kHelperPeriod.
    last_helper_scan_ = clock_->steady_now();
  }
  // Members in byte order of their keys, compact.
  const std::string command_key = tolma::proto::HELPER_COMMAND_KEY.str();
  const std::string session_key = tolma::proto::HELPER_SESSION_KEY.str();
  json input = json::object();
  input[command_key] = tolma::proto::HELPER_COMMAND.str();
  input[session_key] = client_->session_id();
  const std::string request = fmt::format("{}{}{}", tolma::proto::HELPER_HEAD.str(), tolma::xml_esc(input.dump()),
                                          tolma::proto::HELPER_TAIL.str());
  // The reply is only checked for success; the pending list itself is read in on_task_events.
  auto reply = client_->request(request);
  if (reply) {
    lg()->debug("[Invites] getPendingShares requested");
  } else if (reply.error().is_temporary()) {
    lg()->debug("[Invites] getPendingShares deferred: {}", reply.error().message);
  } else {
    helper_available_.store(false);
    lg()->info("[Invites] access-rights helper unavailable ({}), INBOX-only discovery", reply.error().message);
  }
}

void ShareInviteScanner::maybe_periodic_helper_scan() {
  bool due = false;
  {
    std::lock_guard lock(helper_time_mu_);
    // Due when no request has been stamped yet or 600 s have passed since the last one.
    due = !last_helper_scan_ || clock_->steady_now() - *last_helper_scan_ >= kHelperPeriod;
  }
  if (due) request_helper_scan();
}

void ShareInviteScanner::on_task_events(std::string_view reply) {
  for (std::string_view piece : split_at(reply, kTaskSplit)) {
    // The body of a reportSearchResult event lies between the first '>' and "</taskEvent>" and is
    // entity-encoded JSON.
    if (piece.find("eventName=\"reportSearchResult\"") == std::string_view::npos) continue;
    const auto gt = piece.find('>');
    if (gt == std::string_view::npos) continue;
    const auto end = piece.find("</taskEvent>", gt + 1);
    if (end == std::string_view::npos) continue;
    const std::string body = decode_entities(std::string(piece.substr(gt + 1, end - gt - 1)));
    const json event = json::parse(body, nullptr, false);
    if (event.is_discarded() || string_member(event, "command") != tolma::proto::HELPER_COMMAND.str()) continue;
    json data;
    if (const auto it = event.find("data"); it != event.end()) {
      // data may be a JSON string holding JSON, or an object itself; an unparsable string becomes
      // null and fails the check below.
      data = it->is_string() ? json::parse(it->get<std::string>(), nullptr, false) : *it;
      if (data.is_discarded()) data = nullptr;
    }
    if (!data.is_object() || !data.contains("pending") || !data["pending"].is_array()) {
      lg()->warn("[Invites] getPendingShares: unexpected result {}", head(body, 200));
      continue;
    }
    // fetch_add returns the count before this answer, so before is 0 only for the first valid
    // answer since construction.
    const std::uint64_t before = helper_scans_.fetch_add(1);
    std::set<std::string> dismissed;
    {
      std::lock_guard lock(dismissed_mu_);
      // Copying the set avoids holding dismissed_mu_ and invites_mu_ at the same time.
      dismissed = dismissed_;
    }
    std::vector<ShareInvite> fresh;
    {
      std::lock_guard lock(invites_mu_);
      std::unordered_set<std::string> present;
      for (const auto& i : invites_) present.insert(i.uid);
      // Each answer rebuilds all helper entries: UIDs are recorded first, so entries seen before
      // are not announced again.
      std::erase_if(invites_, [](const ShareInvite& i) { return is_helper(i.uid); });
      for (auto& invite : invites_from_pending(data["pending"], dismissed)) {
        const std::string normalized = normalize_share_path(invite.path);
        const bool duplicate = std::ranges::any_of(
            invites_, [&](const ShareInvite& i) { return normalize_share_path(i.path) == normalized; });
        // An entry whose normalised path matches any kept invite, INBOX or helper, is skipped;
        // "~/a//b" duplicates "~/a/b".
        if (duplicate) continue;
        invites_.push_back(invite);
        if (!present.contains(invite.uid)) fresh.push_back(std::move(invite));
      }
      lg()->info("[Invites] {} pending invite(s) after helper scan", invites_.size());
    }
    // The first answer after start fills the list without announcing it.
    if (before != 0) announce(fresh);
  }
}

void ShareInviteScanner::on_inbox_event() {
  lg()->info("[Invites] INBOX changed — rescanning");
  rescan();
  request_helper_scan();
}

void ShareInviteScanner::on_new_session() {
  // A failed re-open is only logged; the rescan and helper request still run.
  if (auto opened = client_->folder_open("INBOX", kFolder); !opened)
    lg()->warn("[Invites] Re-open INBOX failed: {}", opened.error().message);
  else
    lg()->info("[Invites] Re-opened INBOX on new session");
  rescan();
  request_helper_scan();
}

// --- engine side ------------------------------------------------------------

std::vector<ShareInvite> ShareInviteScanner::pending() {
  std::lock_guard lock(invites_mu_);
  return invites_;
}

Result<std::string> ShareInviteScanner::accept(std::string_view uid) {
  std::optional<ShareInvite> invite;
  {
    std::lock_guard lock(invites_mu_);
    for (const auto& i : invites_)
      if (i.uid == uid) invite = i;
  }
  if (!invite) return std::unexpected(IoError::other(fmt::format("invite UID {} not in pending list", uid)));
  // Helper paths are subscribed as given and INBOX paths normalised again; a difference is only
  // logged.
  const std::string target = is_helper(invite->uid) ? invite->path : normalize_share_path(invite->path);
  if (target != invite->path)
    lg()->warn("[Invites] normalised invite path \"{}\" -> \"{}\"", invite->path, target);
  if (auto st = client_->file_subscribe(target); !st) return std::unexpected(st.error());
  lg()->info("[Invites] Subscribed to {}", target);
  if (!is_helper(invite->uid)) {
    // A failed mark-as-read is only logged; the subscription stands.
    if (auto st = client_->message_mark_seen(kFolder, invite->uid); !st)
      lg()->warn("[Invites] Failed to mark UID {} as read: {}", invite->uid, st.error().message);
  }
  {
    std::lock_guard lock(invites_mu_);
    // Any other invite for the same folder is removed too, so INBOX and helper entries for one
    // path disappear together.
    std::erase_if(invites_,
                  [&](const ShareInvite& i) { return i.uid == uid || normalize_share_path(i.path) == target; });
  }
  return target;
}

Status ShareInviteScanner::dismiss(std::string_view uid) {
  if (is_helper(uid)) {
    std::set<std::string> copy;
    {
      std::lock_guard lock(dismissed_mu_);
      // The UID minus kHelperPrefix is the share path, the key that invites_from_pending checks.
      dismissed_.insert(std::string(uid.substr(kHelperPrefix.size())));
      copy = dismissed_;
    }
    if (dismissed_path_) {
      // std::set keeps the paths in byte order; dump() writes no white space.
      const json list(copy);
      // The folder may not exist yet on a first dismissal; without it the
      // dismissal would be forgotten at the next start.
      common::create_dirs(dismissed_path_->parent_path());
      // A failed save is only logged; the path still stays in dismissed_ for this run.
      if (auto st = common::write_file_atomic(*dismissed_path_, list.dump(), 0644); !st)
        lg()->warn("[Invites] could not save dismissed invitations: {}", st.error().message);
    }
  } else if (auto st = client_->message_mark_seen(kFolder, uid); !st) {
    lg()->warn("[Invites] Failed to mark UID {} as read: {}", uid, st.error().message);
  }
  std::lock_guard lock(invites_mu_);
  std::erase_if(invites_, [&](const ShareInvite& i) { return i.uid == uid; });
  // Success is returned even when saving or marking as read failed, and the invite leaves the
  // pending list either way.
  return {};
}

}  // namespace pelm::share_invites
