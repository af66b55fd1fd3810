// Mailbox requests (folder views, folder sync reports, message read, mark
// read, mailbox change reports), the access-rights helper task, and the long
// poll that delivers the session's events.
#include <charconv>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "protocol_plain.h"
#include "service.h"
#include "xml_reply.h"

namespace tolma_server {
namespace {

// Serves the INBOX of a session's account through named folder views: it reports unread messages,
// reads and marks single messages, and feeds the session's long-poll event stream. on_folder_open
// must run first, because it records the view in views_ under the session id, and the sync, read
// and flag handlers refuse any folder that folder_view cannot find there. Message data comes from
// meta_ for the whole account, whatever the folder name. mail_arrived and on_task_start push XML
// events into events_. poll hands queued events back to the client and answers sessions that ended
// with a fixed goodbye body.
constexpr std::string_view kInbox = "INBOX";
constexpr std::chrono::seconds kMaxPollWait{300};

// Request errors travel as an error reply body with HTTP status 200; in this file only poll
// answers with other statuses.
Answer err(std::string_view id, std::string_view text) { return {200, error_reply(id, text)}; }

std::string attr(const pugi::xml_node& n, std::string_view name) {
  return n.attribute(std::string(name).c_str()).as_string();
}

// The value of attribute `name` inside a fixed request text of the table.
std::string attr_in(std::string_view text, std::string_view name) {
  std::string pattern = std::string(name) + "=\"";
  // Returns empty when the attribute is absent; when no closing quote follows, the value runs to
  // the end of the text because substr clamps the overlong length.
  auto at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  return std::string(text.substr(at, text.find('"', at) - at));
}

std::string tag(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + xml_escape(text) + "</" + std::string(name) + ">";
}

// Accepts one optional leading '+', then decimal digits that must fill the whole string: "+42"
// gives 42, while "", "+", "-1", "4x" and values above 2^64-1 give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string wrap(std::string_view inner) {
  return std::string(proto::REQUEST_OPEN) + std::string(inner) + std::string(proto::REQUEST_CLOSE);
}

}  // namespace

// Returns the mailbox a session's view was opened on, or empty when the session or the folder has
// no view; callers read empty as "not open".
std::string Service::folder_view(const std::string& session_id, const std::string& folder) {
  std::lock_guard lock(views_mu_);
  auto s = views_.find(session_id);
  if (s == views_.end()) return {};
  auto f = s->second.find(folder);
  return f == s->second.end() ? std::string() : f->second;
}

Answer Service::on_folder_open(const Ctx& ctx, const pugi::xml_node& n) {
  std::string mailbox = attr(n, proto::MAILBOX_ATTR);
  std::string folder = attr(n, proto::FOLDER_ATTR);
  // Only INBOX is accepted, so it is also the only mailbox a view can record.
  if (mailbox != kInbox) return err(ctx.id, "no such mailbox: " + mailbox);
  if (folder.empty()) return err(ctx.id, "a folder view needs a name");
  {
    // Reopening the same folder overwrites its entry; the lock is released before the message
    // count below.
    std::lock_guard lock(views_mu_);
    views_[ctx.session.id][folder] = mailbox;
  }
  // Counts every message of the account: for example, five messages with two seen give
  // messages="5" and unseen="3".
  std::size_t unseen = 0, total = 0;
  for (const auto& m : meta_.messages(ctx.account())) {
    ++total;
    unseen += m.seen ? 0 : 1;
  }
  return {200, ok_reply(element_of(proto::FOLDER_OPEN_ELEMENT), ctx.id,
                        xml_attr(proto::MAILBOX_ATTR, mailbox) + xml_attr(proto::FOLDER_ATTR, folder) +
                            xml_attr("messages", std::to_string(total)) +
                            xml_attr("unseen", std::to_string(unseen)))};
}

// A sync of a folder view reports every unread message as added, oldest
// first; read messages are no longer news.
Answer Service::on_folder_sync(const Ctx& ctx, const pugi::xml_node& n) {
  std::string folder = attr(n, proto::FOLDER_ATTR);
  if (folder_view(ctx.session.id, folder).empty()) return err(ctx.id, "folder view is not open: " + folder);
  // The limit defaults to 500; zero or a negative value lifts the cap, because the break needs
  // limit > 0.
  long limit = n.attribute("limit").as_int(500);
  std::string reports;
  long count = 0;
  for (const auto& m : meta_.messages(ctx.account())) {
    if (m.seen) continue;
    if (limit > 0 && count >= limit) break;
    ++count;
    reports += "<folderReport mode=\"added\"" + xml_attr(proto::UID_ATTR, std::to_string(m.uid)) + ">" +
               tag("From", m.from) + tag("Subject", m.subject) + "</folderReport>";
  }
  return {200, ok_reply("folderSync", ctx.id, xml_attr(proto::FOLDER_ATTR, folder), reports)};
}

Answer Service::on_folder_read(const Ctx& ctx, const pugi::xml_node& n) {
  std::string folder = attr(n, proto::FOLDER_ATTR);
  if (folder_view(ctx.session.id, folder).empty()) return err(ctx.id, "folder view is not open: " + folder);
  std::string uid = attr(n, proto::UID_ATTR);
  // UIDs are compared as decimal text, so "07" never matches message 7; the first match ends the
  // scan.
  for (const auto& m : meta_.messages(ctx.account())) {
    if (std::to_string(m.uid) != uid) continue;
    // The body is text; the sync request block is markup, as it was sent.
    std::string content = "<message" + xml_attr(proto::UID_ATTR, uid) + ">" + tag("From", m.from) +
                          tag("Subject", m.subject) + tag("body", m.body) + m.block + "</message>";
    return {200, ok_reply(element_of(proto::MESSAGE_READ_ELEMENT), ctx.id,
                          xml_attr(proto::FOLDER_ATTR, folder) + xml_attr(proto::UID_ATTR, uid), content)};
  }
  return err(ctx.id, "no message with UID " + uid + " in " + folder);
}

Answer Service::on_folder_flags(const Ctx& ctx, const pugi::xml_node& n) {
  std::string folder = attr(n, proto::FOLDER_ATTR);
  if (folder_view(ctx.session.id, folder).empty()) return err(ctx.id, "folder view is not open: " + folder);
  std::string flags = attr(n, proto::FLAGS_ATTR);
  if (flags != "read") return err(ctx.id, "unknown flags " + flags);
  // parse_u64 takes "+7" as 7; a missing, non-numeric or unknown UID all end in the same error.
  auto uid = parse_u64(attr(n, proto::UID_ATTR));
  if (!uid || !meta_.mark_seen(ctx.account(), static_cast<std::int64_t>(*uid)))
    return err(ctx.id, "no message with UID " + attr(n, proto::UID_ATTR) + " in " + folder);
  return {200, ok_reply(element_of(proto::MARK_ELEMENT), ctx.id, "")};
}

Answer Service::on_mailbox_events(const Ctx& ctx, const pugi::xml_node& n) {
  if (!options_.mailbox_events) return err(ctx.id, "mailbox change reports are switched off on this server");
  if (attr(n, proto::MAILBOX_ATTR) != kInbox) return err(ctx.id, "no such mailbox: " + attr(n, proto::MAILBOX_ATTR));
  std::vector<std::string> folders;
  std::string list = attr(n, "folders");
  // Splits the comma list and drops empty pieces: "a,,b," gives a and b, and an absent attribute
  // gives none. INBOX is then put first in the list.
  for (std::size_t pos = 0; pos <= list.size();) {
    auto comma = std::min(list.find(',', pos), list.size());
    if (comma > pos) folders.push_back(list.substr(pos, comma - pos));
    pos = comma + 1;
  }
  folders.insert(folders.begin(), std::string(kInbox));
  events_.enable_mailbox(ctx.session.id, std::move(folders));
  return {200, ok_reply(element_of(proto::MAILBOX_EVENTS_REQUEST), ctx.id, "")};
}

void Service::mail_arrived(const std::string& account, std::int64_t uid) {
  // live_ids leaves out idle sessions without ending them; a session with no mailbox folders
  // recorded gets no event.
  for (const auto& sid : sessions_.live_ids(account)) {
    auto folders = events_.mailbox_folders(sid);
    if (folders.empty()) continue;
    std::string names;
    // The folder names are joined with commas, with no comma before the first name.
    for (const auto& f : folders) names += (names.empty() ? "" : ",") + f;
    events_.push(sid, "<mailboxChanged" + xml_attr(proto::MAILBOX_ATTR, kInbox) + xml_attr("folders", names) +
                          xml_attr(proto::UID_ATTR, std::to_string(uid)) + "/>");
  }
}

// ---- access-rights helper ----

nlohmann::json Service::pending_shares(const std::string& account) {
  using nlohmann::json;
  auto subs = meta_.subscriptions(account);
  json pending = json::array();
  // Keeps ACL rows that grant this account l or r on a non-root folder of another owner that still
  // exists as a directory.
  for (const auto& row : meta_.all_acl()) {
    if (row.account != account || row.owner == account || row.path.empty()) continue;
    if (row.rights.find_first_of("lr") == std::string::npos) continue;
    StoragePath p{row.owner, row.path, true};
    if (!storage_.is_dir(p)) continue;
    std::string tilde = p.display_for(account);
    // The share counts as subscribed when a subscription that parses and names the same owner
    // passes is_same_or_below for this folder; subscriptions that fail to parse are ignored.
    bool covered = false;
    for (const auto& s : subs) {
      auto sp = parse_storage_path(s, account);
      covered = covered || (sp && sp->owner == p.owner && is_same_or_below(p.rel, sp->rel));
    }
    if (covered) continue;
    // Each pending share gives the caller's tilde form, the owner-relative folder, its name and
    // the owner.
    pending.push_back({{"path", tilde}, {"folder", p.rel}, {"name", p.name()}, {"owner", p.owner}});
  }
  return pending;
}

// The helper runs as a task: the request is accepted at once and the answer
// follows as a task event on the session's event stream.
Answer Service::on_task_start(const Ctx& ctx, const pugi::xml_node& n) {
  // Read once from the fixed HELPER_HEAD text and reused on every call.
  static const std::string kTaskName = attr_in(proto::HELPER_HEAD, "taskName");
  if (attr(n, "taskName") != kTaskName) return err(ctx.id, "unknown task " + attr(n, "taskName"));
  // The non-throwing parse marks malformed JSON as discarded instead of raising an exception.
  auto input = nlohmann::json::parse(n.child("input").text().get(), nullptr, false);
  if (input.is_discarded() || !input.is_object()) return err(ctx.id, "task input is not a JSON object");
  std::string session_key(proto::HELPER_SESSION_KEY), command_key(proto::HELPER_COMMAND_KEY);
  if (!input.contains(command_key) || input[command_key] != std::string(proto::HELPER_COMMAND))
    return err(ctx.id, "unknown helper command");
  // A task reports to the session that started it, and to no other.
  if (!input.contains(session_key) || input[session_key] != ctx.session.id)
    return err(ctx.id, "the task input names another session");
  // The event is queued before the reply returns, so the client's next poll can already carry the
  // result; the taskId ties the reply and the event together.
  std::string task_id = "task-" + random_token(12);
  nlohmann::json result = {{"command", std::string(proto::HELPER_COMMAND)},
                           {"data", {{"pending", pending_shares(ctx.account())}}}};
  // The JSON result is escaped as text inside the task event element.
  std::string event = std::string(proto::TASK_EVENT_MARK) + xml_attr("taskId", task_id) +
                      xml_attr("taskName", kTaskName) + xml_attr("eventName", "reportSearchResult") + ">" +
                      xml_escape(result.dump()) + "</" + std::string(element_of(proto::TASK_EVENT_MARK)) + ">";
  events_.push(ctx.session.id, std::move(event));
  return {200, ok_reply(element_of(proto::HELPER_HEAD), ctx.id, xml_attr("taskId", task_id))};
}

// ---- the long poll ----

Answer Service::poll(const std::string& session_id, std::string_view ack_text, std::string_view wait_text) {
  // Built once; the same goodbye body serves ended, unknown and mid-wait ended sessions.
  static const std::string kBye = wrap(std::string(proto::POLL_DEAD_MARK) + " reason=\"sessionEnded\"/>");
  // touch refreshes the idle timer, so each poll keeps the session alive; an ended id gets the
  // goodbye with 200, and an id never known or already forgotten gets it with 404.
  switch (sessions_.touch(session_id, nullptr)) {
    case SessionTable::Lookup::Live: break;
    case SessionTable::Lookup::Ended: return {200, kBye};
    case SessionTable::Lookup::Unknown: return {404, kBye};
  }
  // Absent values default to ackSeq 0 and a maxWait of 25 seconds; the wait is capped at
  // kMaxPollWait, so maxWait=900 waits at most 300 seconds.
  auto ack = ack_text.empty() ? std::optional<std::uint64_t>(0) : parse_u64(ack_text);
  auto wait = wait_text.empty() ? std::optional<std::uint64_t>(25) : parse_u64(wait_text);
  if (!ack || !wait) return {400, error_reply("1", "ackSeq and maxWait are unsigned numbers")};
  auto max_wait = std::min<std::chrono::milliseconds>(std::chrono::seconds(*wait), kMaxPollWait);
  auto result = events_.poll(session_id, *ack, max_wait);
  // The session can end while the poll is waiting, and the answer is then the goodbye rather than
  // an events body.
  if (result.kind == EventStreams::PollResult::Kind::Ended) return {200, kBye};
  std::string body = "<events" + xml_attr(proto::RESP_SEQ_ATTR, std::to_string(result.resp_seq)) + ">";
  // An empty batch still carries resp_seq and an explicit no-events mark.
  if (result.events.empty()) body += proto::EVENTS_NONE_MARK;
  for (const auto& e : result.events) body += e;
  body += "</events>";
  return {200, wrap(body)};
}

}  // namespace tolma_server
