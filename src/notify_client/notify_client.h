// The notify hub client: registers this account and session with the
// notification hub next to the server, together with the accounts whose
// folders it follows; reads the hub's events out of the session data when
// the event loop reports a change (and at least every 5 s), hands them to an
// event handler and acknowledges them. While registered it keeps the engine's
// `push_active` flag set, so the engine pulls in full only every 300 s.
// Without a reachable hub the application works pull-only.
//
// Thread-safety: `run` runs on the notify hub thread; `register_with_hub`,
// `probe`, `read_events` and `push_active` may be called from any thread.
// The hub exchanges use a transport of their own with a 5 s limit.
// Ownership: created once; shares the session client, the push flag and
// the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "file_locks/file_locks.h"
#include "sync/paths.h"
#include "sync/sync.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
class HttpTransport;
}

namespace pelm::notify_client {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr auto kHubTimeout = std::chrono::seconds(5);
inline constexpr auto kTick = std::chrono::milliseconds(250);
inline constexpr auto kReadPeriod = std::chrono::seconds(5);
inline constexpr auto kFollowedCheckPeriod = std::chrono::seconds(60);
inline constexpr int kPullOnlyPauseSeconds = 60;
inline constexpr int kRetryPauseSeconds = 5;
inline constexpr int kNotConnectedPauseSeconds = 1;

// Changes and locks in one owner's storage.
struct LockEvent {
  std::string owner;
  nlohmann::json entries = nlohmann::json::array();  // lock entries: path and lock list
  nlohmann::json paths = nlohmann::json::array();    // changed paths
  bool everything = false;
};

// Any other kind; the application ignores these.
struct OtherEvent {
  std::string kind;
  std::string owner;
  nlohmann::json payload;
};

using HubEvent = std::variant<LockEvent, OtherEvent>;
using EventHandler = std::function<void(const HubEvent&)>;
using FollowedSource = std::function<std::vector<std::string>()>;

// The hub events held in a session-data reply, in order; an error text when
// the reply's events cannot be read. No events section means no events.
std::expected<std::vector<nlohmann::json>, std::string> decode_session_events(std::string_view reply);

// The event's sequence number when it is a non-negative integer.
std::optional<std::uint64_t> event_sequence(const nlohmann::json& event);

// The event as the handler sees it; `account` stands in for a missing owner.
HubEvent to_hub_event(const nlohmann::json& event, const std::string& account);

// The owners of the subscribed folders, distinct, in no particular order.
std::vector<std::string> followed_accounts(const std::vector<sync::SubscribedFolder>& subs);

// The application's event handler: lock events make the engine pull (all
// of it when the event says everything changed, else the owner's folders
// when it names locks or paths), feed each lock entry to the file lock
// manager and set `locks_changed`; other kinds are dropped.
EventHandler make_event_handler(std::shared_ptr<sync::SyncEngine> engine,
                                std::shared_ptr<file_locks::FileLockManager> locks, Flag locks_changed);
// The followed accounts of the engine's current subscriptions.
FollowedSource engine_followed_source(std::shared_ptr<sync::SyncEngine> engine);

class NotifyClient {
 public:
  // Ends the process ("hub_http builder") when the transport cannot be built.
  static std::unique_ptr<NotifyClient> create(std::shared_ptr<tolma::TolmaClient> client, std::string account,
                                              Flag push_active, std::shared_ptr<Clock> clock = real_clock());
  ~NotifyClient();
  NotifyClient(const NotifyClient&) = delete;
  NotifyClient& operator=(const NotifyClient&) = delete;

  // True when the hub answers its health probe with a 2xx status.
  bool probe();
  // Registers the current session with the followed accounts; the first
  // sequence number to expect, or the failure text.
  std::expected<std::uint64_t, std::string> register_with_hub(const std::vector<std::string>& followed);
  // Best effort; failures are logged.
  void ack(std::uint64_t seq);
  void unregister();
  // Reads the session data and decodes the events in it.
  std::expected<std::vector<nlohmann::json>, std::string> read_events();
  // Hands every event numbered above `acked_seq` to `handler`, acknowledges
  // the batch and returns the new `acked_seq`.
  std::uint64_t dispatch(const std::vector<nlohmann::json>& events, std::uint64_t acked_seq,
                         const EventHandler& handler);

  // Runs until `stop` is set (checked at least every 250 ms), then
  // unregisters when registered.
  void run(const Flag& stop, const Flag& session_data, const EventHandler& handler, const FollowedSource& followed);

  const std::string& account() const { return account_; }
  const Flag& push_active() const { return push_active_; }

 private:
  NotifyClient(std::shared_ptr<tolma::TolmaClient> client, std::string account, Flag push_active,
               std::shared_ptr<Clock> clock, std::unique_ptr<tolma::HttpTransport> http);
  std::string hub_url(std::string_view endpoint) const;
  Result<tolma::HttpReply> post(std::string_view endpoint, const nlohmann::json& body);
  // Sleeps up to `seconds` one second at a time, stopping early at `stop`.
  void pause(const Flag& stop, int seconds);

  const std::shared_ptr<tolma::TolmaClient> client_;
  const std::string account_;
  const Flag push_active_;
  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<tolma::HttpTransport> http_;
};

// The notify hub thread's body: builds the handler and the followed source,
// runs the client and sets `finished` when it returns.
void run_notify_thread(NotifyClient& client, const Flag& stop, const Flag& session_data,
                       std::shared_ptr<sync::SyncEngine> engine, std::shared_ptr<file_locks::FileLockManager> locks,
                       const Flag& locks_changed, const Flag& finished);

}  // namespace pelm::notify_client
