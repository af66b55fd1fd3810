// The notification hub: registration, acknowledgement, unregistration, the
// session-data request, and the announcements that fill session data when an
// account's files or locks change (through the server, or directly on disk).
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "protocol_plain.h"
#include "service.h"
#include "xml_reply.h"

namespace fs = std::filesystem;

namespace tolma_server {
namespace {

using nlohmann::json;

// Hub endpoints answer in JSON with real HTTP statuses, unlike the XML requests.
Answer json_answer(int status, const json& body) { return {status, body.dump(), "application/json"}; }
Answer json_error(int status, const std::string& text) { return json_answer(status, {{"error", text}}); }

// Standard padded base64. Each full group of three bytes makes four characters. Two leftover bytes
// such as "ab" give three characters plus "=", and a single leftover byte gives two plus "==".
std::string base64_encode(std::string_view in) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves the exact padded length, for example 4 for 1 to 3 input bytes.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(in[at])); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = byte(i) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// What the disk scan compares: the stamp of a file, "dir" for a folder (a
// folder's own time changes with its entries, which are compared one by one).
std::string disk_stamp(const fs::path& p) {
  struct stat st{};
  // A path that cannot be stat'ed gives an empty stamp, which announce treats as gone.
  if (::lstat(p.c_str(), &st) != 0) return {};
  return S_ISDIR(st.st_mode) ? std::string("dir") : Storage::stamp_of(p);
}

// A hub body: a JSON object with a live session under the session key.
struct HubBody {
  json body;
  std::string session_id;
};

}  // namespace

namespace {
std::expected<HubBody, Answer> hub_body(std::string_view text, SessionTable& sessions) {
  // Parsing with exceptions off yields a discarded value on bad JSON, so malformed input becomes a
  // 400 instead of a thrown error.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::unexpected(json_error(400, "body must be a JSON object"));
  auto sid = body.find(std::string(proto::SESSION_KEY));
  if (sid == body.end() || !sid->is_string()) return std::unexpected(json_error(400, "missing session id"));
  std::string id = sid->get<std::string>();
  if (!sessions.is_live(id)) return std::unexpected(json_error(401, "session is not open"));
  return HubBody{std::move(body), id};
}
}  // namespace

Answer Service::hub_register(std::string_view text) {
  auto b = hub_body(text, sessions_);
  if (!b) return b.error();
  auto account = b->body.find(std::string(proto::ACCOUNT_KEY));
  auto extras = b->body.find(std::string(proto::EXTRAS_KEY));
  if (account == b->body.end() || !account->is_string()) return json_error(400, "missing account");
  SessionInfo info;
  // touch fills info with the session's data, including the account compared next.
  sessions_.touch(b->session_id, &info);
  // A session registers for its own account only.
  if (account->get<std::string>() != info.account) return json_error(403, "the session belongs to another account");
  std::set<std::string> followed;
  if (extras != b->body.end()) {
    if (!extras->is_array()) return json_error(400, "followed accounts must be an array");
    for (const auto& e : *extras) {
      if (!e.is_string() || !valid_account_name(e.get<std::string>()))
        return json_error(400, "bad followed account");
      // Every followed entry must be a valid account name. The session's own account is dropped
      // from the set.
      if (e.get<std::string>() != info.account) followed.insert(e.get<std::string>());
    }
  }
  auto start = hub_.register_session(b->session_id, info.account, std::move(followed));
  return json_answer(200, {{std::string(proto::START_SEQ_KEY), start}});
}

Answer Service::hub_ack(std::string_view text) {
  auto b = hub_body(text, sessions_);
  if (!b) return b.error();
  auto seq = b->body.find(std::string(proto::ACK_SEQ_KEY));
  // Only unsigned integers pass, so negative or fractional sequence numbers are refused.
  if (seq == b->body.end() || !seq->is_number_unsigned()) return json_error(400, "missing sequence number");
  if (!hub_.ack(b->session_id, seq->get<std::uint64_t>())) return json_error(404, "session is not registered");
  return json_answer(200, {{"ok", true}});
}

Answer Service::hub_unregister(std::string_view text) {
  auto b = hub_body(text, sessions_);
  if (!b) return b.error();
  if (!hub_.unregister(b->session_id)) return json_error(404, "session is not registered");
  return json_answer(200, {{"ok", true}});
}

Answer Service::on_session_data(const Ctx& ctx, const pugi::xml_node&) {
  std::string events = "[";
  // Joins the JSON of every unacknowledged event into one array. A comma is added only once
  // something follows the opening bracket.
  for (const auto& e : hub_.unacked(ctx.session.id)) events += (events.size() > 1 ? "," : "") + e.json;
  events += "]";
  // The array is placed base64-encoded inside the record, so its quotes and brackets need no XML
  // escaping.
  std::string record = "<record " + std::string(proto::EVENTS_MARK) + std::string(proto::EVENTS_B64_OPEN) +
                       base64_encode(events) + std::string(proto::EVENTS_B64_CLOSE) +
                       std::string(proto::EVENTS_END);
  return {200, ok_reply(element_of(proto::SESSION_DATA_REQUEST), ctx.id, "", record)};
}

std::string Service::lock_list_json(const std::string& owner, const std::string& path) {
  json list = json::array();
  // The list holds at most one row; with no active lock it dumps as an empty array.
  if (auto lock = active_lock(owner, path))
    list.push_back({{std::string(proto::LOCK_OWNER_KEY), lock->owner_text},
                    {std::string(proto::LOCK_EXPIRES_KEY), lock->expires_text}});
  return list.dump();
}

void Service::announce(const std::string& owner, const std::vector<std::string>& changed,
                       const std::vector<std::string>& locked, const std::string& acting_session) {
  if (!options_.hub) return;
  {
    // What the server itself wrote is no news for the disk scan.
    std::lock_guard lock(scan_mu_);
    // An owner with no stamp map yet has never been walked, so there is nothing to keep in step.
    auto known = disk_stamps_.find(owner);
    if (known != disk_stamps_.end()) {
      auto& stamps = known->second;
      for (const auto& rel : changed) {
        auto full = storage_.resolve({owner, rel, false});
        // A changed path that still exists gets its new stamp recorded, so the next scan does not
        // announce it again.
        std::string stamp = full ? disk_stamp(*full) : std::string();
        if (!stamp.empty()) {
          stamps[rel] = stamp;
          continue;
        }
        // lower_bound and the prefix test bound the range, and is_same_or_below keeps siblings:
        // removing "a" leaves "ab" in place.
        for (auto it = stamps.lower_bound(rel); it != stamps.end() && it->first.starts_with(rel);)
          it = is_same_or_below(it->first, rel) ? stamps.erase(it) : std::next(it);
      }
    }
  }
  std::vector<std::pair<std::string, std::string>> lock_rows;  // path, lock list
  // Lock rows are built once and shared by all recipients.
  for (const auto& rel : locked) lock_rows.emplace_back(rel, lock_list_json(owner, rel));
  for (const auto& reg : hub_.registrations()) {
    // The session that made the change is not told about it.
    if (reg.session_id == acting_session) continue;
    bool own = reg.account == owner;
    if (!own && !reg.followed.contains(owner)) continue;
    if (!sessions_.is_live(reg.session_id)) continue;
    // Followers learn only about items they may see, in the tilde form they
    // use; the owner's sessions get plain paths.
    auto form = [&](const std::string& rel) -> std::optional<std::string> {
      // Followers see items in tilde form and only where their rights contain "l" or "r". The
      // owner's sessions get plain paths with no rights check.
      StoragePath p{owner, rel, !own};
      if (!own && rights_of(reg.account, p).find_first_of("lr") == std::string::npos) return std::nullopt;
      return p.display_for(reg.account);
    };
    json entries = json::array(), paths = json::array();
    for (const auto& [rel, row] : lock_rows)
      if (auto shown = form(rel))
        entries.push_back({{std::string(proto::LOCK_PATH_KEY), *shown}, {std::string(proto::LOCK_ROW_KEY), row}});
    for (const auto& rel : changed)
      if (auto shown = form(rel)) paths.push_back(*shown);
    // A recipient who may see none of the paths or locks gets no event.
    if (entries.empty() && paths.empty()) continue;
    json payload = {{std::string(proto::ACCOUNT_KEY), owner},
                    {std::string(proto::LOCKS_KEY), entries},
                    {std::string(proto::PATHS_KEY), paths},
                    {std::string(proto::ALL_KEY), false}};
    // Only when the hub accepts the event is the session pushed a short session-data notice.
    if (hub_.append(reg.session_id, std::string(proto::EVENT_SEQ_KEY), std::string(proto::EVENT_KIND_KEY),
                    std::string(proto::LOCK_KIND), std::string(proto::EVENT_DATA_KEY), payload.dump()))
      events_.push(reg.session_id, std::string(proto::SESSION_DATA_EVENT) + " name=\"hubEvents\"/>", true);
  }
}

// Walks the storages that someone listens to and announces every file whose
// stamp differs from the last walk (new, changed or gone). The first walk of
// a storage only learns its state.
void Service::scan_disk() {
  if (!options_.hub) return;
  // Owners are every registered account plus every account any registration follows.
  std::set<std::string> owners;
  for (const auto& reg : hub_.registrations()) {
    owners.insert(reg.account);
    owners.insert(reg.followed.begin(), reg.followed.end());
  }
  for (const auto& owner : owners) {
    if (!owner_exists(owner)) continue;
    std::map<std::string, std::string> now;
    fs::path base = storage_.files_dir(owner);
    std::error_code ec;
    // An iteration error ends the walk; entries gathered so far are still compared.
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::end(it); it.increment(ec)) {
      std::string rel = fs::relative(it->path(), base, ec).generic_string();
      // The skip name is left out along with everything beneath it.
      if (rel == proto::SKIP_NAME) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_symlink(ec)) continue;  // never followed
      now[rel] = disk_stamp(it->path());
    }
    std::vector<std::string> changed;
    {
      std::lock_guard lock(scan_mu_);
      // try_emplace reports whether this owner has no earlier walk. In that case nothing is
      // compared, and the walk only records state.
      auto [known, first] = disk_stamps_.try_emplace(owner);
      if (!first) {
        for (const auto& [rel, stamp] : now) {
          auto old = known->second.find(rel);
          // A path counts as changed when it is new or its stamp differs. The loop below adds
          // paths present last time and missing now.
          if (old == known->second.end() || old->second != stamp) changed.push_back(rel);
        }
        for (const auto& [rel, stamp] : known->second)
          if (!now.contains(rel)) changed.push_back(rel);
      }
      known->second = std::move(now);
    }
    // announce takes scan_mu_ itself, so it is called only after the scope holding that mutex has
    // closed.
    if (!changed.empty()) announce(owner, changed, {}, "");
  }
}

}  // namespace tolma_server
