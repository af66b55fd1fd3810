/*
 * Keeps the logged-in session registered with a notification hub and turns the events in its
 * session data into sync and lock work. NotifyClient::run loops until stop. It waits while
 * disconnected, probes and registers, registers again on a new session generation or when the
 * followed accounts change, and reads session data when signalled or after kReadPeriod. Replies
 * are decoded from a base64 JSON array, events above the last acknowledged sequence go to the
 * handler in order, and the highest is acknowledged. make_event_handler turns lock events into
 * pull requests and lock-row updates, and run_notify_thread joins the two and raises the finished
 * flag.
 */
#include "notify_client/notify_client.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/log.h"
#include "sync/base64.h"
#include "tolma/http.h"
#include "tolma/protocol.h"

namespace pelm::notify_client {
namespace proto = tolma::proto;
using nlohmann::json;
using namespace std::chrono;

namespace {

auto logger() { return log::get("pelm_drive::notify_client"); }

// The usual reason phrases, for failure texts.
std::string_view reason_phrase(long status) {
  // Unknown codes yield an empty phrase, so status_text gives "418" for 418 but "404 Not Found"
  // for 404.
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(long status) {
  const auto reason = reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Length in bytes of a Unicode white-space character starting at `s[i]`
// (UTF-8), or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, so a truncated multibyte sequence never matches; "\xc2\xa0"
  // (U+00A0) gives 2.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;                         // U+0085, U+00A0
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;                           // U+1680
  if (c == 0xe2 && b(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
    const unsigned t = b(2);
    if ((t >= 0x80 && t <= 0x8a) || t == 0xa8 || t == 0xa9 || t == 0xaf) return 3;
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;                           // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;                           // U+3000
  return 0;
}

// Removes every white-space character, so base64 wrapped over lines or padded with no-break spaces
// still decodes.
std::string without_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (const auto n = white_space_at(s, i); n > 0) {
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string base64_problem(std::string_view text) {
  // Only the length test is exact; any other decoding failure gets the generic symbol/padding
  // text.
  if (text.size() % 4 != 0) return fmt::format("invalid length {}", text.size());
  return "invalid symbol or padding";
}

bool is_non_negative_integer(const json& v) {
  // Accepts unsigned and non-negative signed integers; floating values such as 3.0 and negatives
  // are rejected.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The sorted, distinct form of a list of account names.
std::vector<std::string> normalised(std::vector<std::string> names) {
  // Sorting and dropping duplicates makes the comparison in run ignore order and repeats.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

// --- Decoding -------------------------------------------------------------------

std::expected<std::vector<json>, std::string> decode_session_events(std::string_view reply) {
  const std::string mark = proto::EVENTS_MARK.str();
  const auto at = reply.find(mark);
  // A reply without the events mark is an empty event list, not an error.
  if (at == std::string_view::npos) return std::vector<json>{};
  const std::string_view rest = reply.substr(at + mark.size());

  std::string_view encoded;
  const std::string open = proto::EVENTS_B64_OPEN.str();
  // Explicit base64 tags are preferred; without them the text ends at the end marker or, failing
  // that, at the first '<'.
  if (const auto o = rest.find(open); o != std::string_view::npos) {
    const auto start = o + open.size();
    const auto close = rest.find(proto::EVENTS_B64_CLOSE.str(), start);
    if (close == std::string_view::npos) return std::unexpected("no </base64> close");
    encoded = rest.substr(start, close - start);
  } else {
    auto end = rest.find(proto::EVENTS_END.str());
    if (end == std::string_view::npos) end = rest.find('<');
    if (end == std::string_view::npos) return std::unexpected("no events_b64 terminator");
    encoded = rest.substr(0, end);
  }
  if (encoded.empty()) return std::vector<json>{};
  const std::string compact = without_white_space(encoded);
  if (compact.empty()) return std::vector<json>{};

  auto bytes = sync::decode_base64(compact);
  if (!bytes) return std::unexpected(fmt::format("base64 decode: {}", base64_problem(compact)));
  // Trailing NUL and white-space bytes are cut so padding after the JSON text does not fail the
  // parse.
  while (!bytes->empty()) {
    const char c = bytes->back();
    if (c != '\0' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') break;
    bytes->pop_back();
  }
  json root;
  try {
    root = json::parse(*bytes);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("events_b64 JSON parse: {}", e.what()));
  }
  if (!root.is_array()) return std::unexpected("events_b64 root not array");
  // Elements are copied out whatever their type; dispatch skips those without a valid sequence.
  return std::vector<json>(root.begin(), root.end());
}

std::optional<std::uint64_t> event_sequence(const json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto it = event.find(proto::EVENT_SEQ_KEY.str());
  // A missing, negative or non-integer sequence gives nothing, and dispatch skips that event.
  if (it == event.end() || !is_non_negative_integer(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

HubEvent to_hub_event(const json& event, const std::string& account) {
  static const json kEmpty = json::object();
  const auto data_it = event.find(proto::EVENT_DATA_KEY.str());
  // A missing data member becomes an empty object, so member lookups below find nothing instead of
  // failing.
  const json& payload = data_it != event.end() ? *data_it : kEmpty;
  const auto member = [&](const std::string& key) -> const json* {
    if (!payload.is_object()) return nullptr;
    const auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
  };
  std::string owner = account;
  // The event's owner is the registered account unless the payload names another account as a
  // string.
  if (const json* o = member(proto::ACCOUNT_KEY.str()); o && o->is_string()) owner = o->get<std::string>();

  std::string kind;
  if (const auto k = event.find(proto::EVENT_KIND_KEY.str()); k != event.end() && k->is_string())
    kind = k->get<std::string>();
  // Non-lock events keep their kind, owner and payload for the handler to ignore or use.
  if (kind != proto::LOCK_KIND.str()) return OtherEvent{std::move(kind), std::move(owner), payload};

  LockEvent ev;
  ev.owner = std::move(owner);
  if (const json* l = member(proto::LOCKS_KEY.str()); l && l->is_array()) ev.entries = *l;
  if (const json* p = member(proto::PATHS_KEY.str()); p && p->is_array()) ev.paths = *p;
  if (const json* a = member(proto::ALL_KEY.str()); a && a->is_boolean()) ev.everything = a->get<bool>();
  return ev;
}

std::vector<std::string> followed_accounts(const std::vector<sync::SubscribedFolder>& subs) {
  std::set<std::string> owners;
  for (const auto& s : subs) {
    std::string_view p = s.remote;
    while (p.starts_with('~')) p.remove_prefix(1);
    while (!p.empty()) {
      const auto slash = p.find('/');
      const std::string_view part = p.substr(0, slash);
      if (!part.empty()) {
        owners.emplace(part);
        break;
      }
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
  }
  // The set makes the result sorted and distinct.
  return {owners.begin(), owners.end()};
}

// --- The application's handler ---------------------------------------------------

EventHandler make_event_handler(std::shared_ptr<sync::SyncEngine> engine,
                                std::shared_ptr<file_locks::FileLockManager> locks, Flag locks_changed) {
  return [engine = std::move(engine), locks = std::move(locks),
          locks_changed = std::move(locks_changed)](const HubEvent& event) {
    if (const auto* other = std::get_if<OtherEvent>(&event)) {
      logger()->trace("[N] ignored kind={}", other->kind);
      return;
    }
    const auto& ev = std::get<LockEvent>(event);
    // "everything" pulls all owners; otherwise a pull is requested only when the event lists lock
    // entries or paths, so an empty lock event triggers none.
    if (ev.everything)
      engine->request_pull("*");
    else if (!ev.entries.empty() || !ev.paths.empty())
      engine->request_pull(ev.owner);
    const std::string path_key = proto::LOCK_PATH_KEY.str();
    const std::string row_key = proto::LOCK_ROW_KEY.str();
    for (const auto& entry : ev.entries) {
      if (!entry.is_object()) continue;
      const auto p = entry.find(path_key);
      if (p == entry.end() || !p->is_string()) continue;
      json list = json::array();
      if (const auto r = entry.find(row_key); r != entry.end() && r->is_string()) {
        // Parsing without exceptions: an unreadable row is replaced by an empty list, while a
        // parsed non-array value is passed on and logged as 0 locks.
        json parsed = json::parse(r->get_ref<const std::string&>(), nullptr, false);
        if (!parsed.is_discarded()) list = std::move(parsed);
      }
      const std::string& path = p->get_ref<const std::string&>();
      logger()->info("[N] lock event path={} locks={}", path, list.is_array() ? list.size() : 0);
      locks->ingest_lock_row(path, list);
      // Set once per ingested entry, not once per event.
      locks_changed->store(true);
    }
  };
}

FollowedSource engine_followed_source(std::shared_ptr<sync::SyncEngine> engine) {
  // Each call takes a fresh snapshot, so changes in subscriptions show up at the next periodic
  // check in run.
  return [engine = std::move(engine)] { return followed_accounts(engine->subscriptions_snapshot()); };
}

// --- The client -------------------------------------------------------------------

std::unique_ptr<NotifyClient> NotifyClient::create(std::shared_ptr<tolma::TolmaClient> client, std::string account,
                                                   Flag push_active, std::shared_ptr<Clock> clock) {
  auto http = tolma::HttpTransport::create();
  // No transport means no worker, so startup ends here.
  if (!http) fatal("hub_http builder");
  return std::unique_ptr<NotifyClient>(
      new NotifyClient(std::move(client), std::move(account), std::move(push_active), std::move(clock), std::move(http)));
}

NotifyClient::NotifyClient(std::shared_ptr<tolma::TolmaClient> client, std::string account, Flag push_active,
                           std::shared_ptr<Clock> clock, std::unique_ptr<tolma::HttpTransport> http)
    : client_(std::move(client)),
      account_(std::move(account)),
      push_active_(std::move(push_active)),
      clock_(std::move(clock)),
      http_(std::move(http)) {}

NotifyClient::~NotifyClient() = default;

std::string NotifyClient::hub_url(std::string_view endpoint) const {
  return client_->base_url() + proto::HUB_PATH.str() + std::string(endpoint);
}

Result<tolma::HttpReply> NotifyClient::post(std::string_view endpoint, const json& body) {
  tolma::HttpRequest req;
  req.post = true;
  req.url = hub_url(endpoint);
  req.headers.push_back(proto::BODY_TYPE_HEADER.str() + ": " + proto::MIME_JSON.str());
  req.body = body.dump();  // compact; members in byte order of their names
  req.timeout = kHubTimeout;
  return http_->perform(req);
}

bool NotifyClient::probe() {
  tolma::HttpRequest req;
  req.url = hub_url(proto::HUB_PROBE.str());
  req.timeout = kHubTimeout;
  auto reply = http_->perform(req);
  // Any 2xx reply means reachable; a transport failure or other status means not.
  return reply && reply->head.status >= 200 && reply->head.status <= 299;
}

std::expected<std::uint64_t, std::string> NotifyClient::register_with_hub(const std::vector<std::string>& followed) {
  json body = {{proto::ACCOUNT_KEY.str(), account_},
               {proto::SESSION_KEY.str(), client_->session_id()},
               {proto::EXTRAS_KEY.str(), followed}};
  auto reply = post(proto::HUB_REGISTER.str(), body);
  if (!reply) return std::unexpected(fmt::format("hub /register POST: {}", reply.error().message));
  // A body read error leaves the text empty, which then fails the JSON parse below unless the
  // status already failed.
  const std::string text = reply->body_error ? std::string() : reply->body;
  const long status = reply->head.status;
  if (status < 200 || status > 299)
    return std::unexpected(fmt::format("hub /register {}: {}", status_text(status), text));
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("hub /register parse: {}", e.what()));
  }
  // A missing or invalid start sequence counts as 0.
  std::uint64_t start = 0;
  if (parsed.is_object()) {
    const auto it = parsed.find(proto::START_SEQ_KEY.str());
    if (it != parsed.end() && is_non_negative_integer(*it)) start = it->get<std::uint64_t>();
  }
  logger()->info("[N] registered account={} extras={} startSeq={}", account_, followed.size(), start);
  return start;
}

void NotifyClient::ack(std::uint64_t seq) {
  json body = {{proto::SESSION_KEY.str(), client_->session_id()}, {proto::ACK_SEQ_KEY.str(), seq}};
  // Failure is only logged; dispatch has already moved its acknowledged sequence on locally.
  if (auto reply = post(proto::HUB_ACK.str(), body); !reply)
    logger()->warn("[N] /ack({}) failed (non-fatal): {}", seq, reply.error().message);
}

void NotifyClient::unregister() {
  json body = {{proto::SESSION_KEY.str(), client_->session_id()}};
  if (auto reply = post(proto::HUB_UNREGISTER.str(), body); !reply)
    logger()->warn("[N] /unregister failed (non-fatal): {}", reply.error().message);
}

std::expected<std::vector<json>, std::string> NotifyClient::read_events() {
  auto reply = client_->request(proto::SESSION_DATA_REQUEST.str());
  if (!reply) return std::unexpected(fmt::format("getSessionData: {}", reply.error().message));
  return decode_session_events(*reply);
}

std::uint64_t NotifyClient::dispatch(const std::vector<json>& events, std::uint64_t acked_seq,
                                     const EventHandler& handler) {
  std::uint64_t highest = 0;
  bool handed_on = false;
  for (const auto& event : events) {
    const auto seq = event_sequence(event);
    // Example: acked 5 and events 4, 6, 9, 7 hand 6, 9 and 7 to the handler in listing order and
    // acknowledge 9.
    if (!seq || *seq <= acked_seq) continue;
    highest = std::max(highest, *seq);
    handed_on = true;
    handler(to_hub_event(event, account_));
  }
  // With no new event nothing is acknowledged and the old value is kept.
  if (!handed_on) return acked_seq;
  ack(highest);
  return highest;
}

void NotifyClient::pause(const Flag& stop, int seconds) {
  // Sleeps in one-second steps so a stop is noticed within about a second.
  for (int i = 0; i < seconds && !stop->load(); ++i) clock_->sleep_for(std::chrono::seconds(1));
}

void NotifyClient::run(const Flag& stop, const Flag& session_data, const EventHandler& handler,
                       const FollowedSource& followed_source) {
  logger()->info("[N] worker starting");
  bool registered = false;
  std::uint64_t registered_generation = 0;
  std::vector<std::string> followed;
  std::uint64_t acked_seq = 0;
  auto last_followed_check = clock_->steady_now();
  auto last_read = clock_->steady_now();

  while (!stop->load()) {
    try {
      if (!client_->is_connected()) {
        // While disconnected, registration state is kept; the generation check below decides on
        // re-registering after reconnection.
        push_active_->store(false);
        clock_->sleep_for(seconds(kNotConnectedPauseSeconds));
        continue;
      }
      bool must_register = !registered;
      if (registered && client_->session_generation() != registered_generation) {
        logger()->info("[N] new TOLMA session — re-registering with hub");
        must_register = true;
      }
      if (must_register) {
        if (!probe()) {
          push_active_->store(false);
          // The probe failing drops push mode; registered is cleared so the next pass probes
          // again.
          logger()->info("[N] notify hub not reachable — pull-only, retry in {}s", kPullOnlyPauseSeconds);
          pause(stop, kPullOnlyPauseSeconds);
          registered = false;
          continue;
        }
        auto wanted = followed_source();
        // Taken before registering, so a session change during registration causes another
        // registration on the next pass.
        const auto generation = client_->session_generation();
        auto start = register_with_hub(wanted);
        if (!start) {
          logger()->warn("[N] register failed: {} (retry in {}s)", start.error(), kRetryPauseSeconds);
          pause(stop, kRetryPauseSeconds);
          registered = false;
          continue;
        }
        // Start 10 gives 9, so the event numbered 10 is still delivered; start 0 gives 0, avoiding
        // unsigned wrap-around.
        acked_seq = *start == 0 ? 0 : *start - 1;
        followed = normalised(std::move(wanted));
        push_active_->store(true);
        last_followed_check = clock_->steady_now();
        // Forces a read on this same pass, below, instead of waiting for kReadPeriod.
        session_data->store(true);  // read the session data at once
        registered = true;
        registered_generation = generation;
      }

      if (clock_->steady_now() - last_followed_check >= kFollowedCheckPeriod) {
        last_followed_check = clock_->steady_now();
        auto now_followed = normalised(followed_source());
        if (now_followed != followed) {
          logger()->info("[N] extras changed: {} -> {}, re-registering", followed.size(), now_followed.size());
          // If re-registration fails, the old list is kept, so the next check retries; the
          // acknowledged sequence is left as is.
          if (register_with_hub(now_followed)) followed = std::move(now_followed);
        }
      }

      // exchange clears the flag in the same step as reading it, so a signal set after this point
      // is seen on a later pass.
      const bool signalled = session_data->exchange(false);
      if (signalled || clock_->steady_now() - last_read >= kReadPeriod) {
        last_read = clock_->steady_now();
        auto events = read_events();
        if (!events) {
          // A failed read drops the registration; the next pass probes and registers again, which
          // also resets the acknowledged sequence.
          logger()->warn("[N] poll failed: {} (will re-register)", events.error());
          push_active_->store(false);
          pause(stop, kRetryPauseSeconds);
          registered = false;
          continue;
        }
        acked_seq = dispatch(*events, acked_seq, handler);
      }
      clock_->sleep_for(kTick);
    } catch (const std::exception& e) {
      logger()->error("[N] worker step failed: {}", e.what());
      clock_->sleep_for(kTick);
    }
  }
  push_active_->store(false);
  // Unregistering happens only while registered, so a worker that never reached the hub sends
  // nothing on exit.
  if (registered) unregister();
  logger()->info("[N] worker exiting");
}

void run_notify_thread(NotifyClient& client, const Flag& stop, const Flag& session_data,
                       std::shared_ptr<sync::SyncEngine> engine, std::shared_ptr<file_locks::FileLockManager> locks,
                       const Flag& locks_changed, const Flag& finished) {
  auto followed = engine_followed_source(engine);
  auto handler = make_event_handler(std::move(engine), std::move(locks), locks_changed);
  client.run(stop, session_data, handler, followed);
  // Set after run has returned, and so after any unregistration; shutdown waits on this flag
  // before logging out.
  finished->store(true);
}

}  // namespace pelm::notify_client
