// Cooperative file locks on top of the server's file locks. The manager takes
// an exclusive write lock when the user starts editing a file, keeps it alive
// with a heartbeat, gives it back on request or at shutdown, and remembers
// which files other users hold locked (from tests and from lock events).
//
// Thread-safety: every method may be called from any thread. `held` and
// `others` have separate mutexes; no method holds both, and none holds either
// across a server request. The heartbeat loop runs on its own thread.
// Ownership: created once and shared; it shares the client and the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "common/io_error.h"
#include "file_locks/lock_client.h"

namespace pelm::file_locks {

inline constexpr auto kLockLifetime = std::chrono::seconds(300);
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(15);
inline constexpr auto kRefreshMargin = std::chrono::seconds(29);

// A lock this client holds: its token and when it lapses unless refreshed.
struct HeldLock {
  std::string token;
  Clock::SteadyTime deadline;
};

// Why try_acquire failed: another holder, or any other reason.
struct AcquireError {
  struct LockedBy {
    FileLockInfo info;
  };
  struct Other {
    std::string message;
  };
  std::variant<LockedBy, Other> error;

  static AcquireError locked_by(FileLockInfo info) { return {LockedBy{std::move(info)}}; }
  static AcquireError other(std::string message) { return {Other{std::move(message)}}; }
  const FileLockInfo* holder() const;
  // "locked by {owner}" or the message.
  std::string display() const;
};

class FileLockManager {
 public:
  static std::shared_ptr<FileLockManager> create(std::shared_ptr<LockClient> client,
                                                 std::shared_ptr<Clock> clock = real_clock());

  std::expected<void, AcquireError> try_acquire(std::string_view path);
  Status release(std::string_view path);
  // Gives back every held lock, ignoring server errors; `held` ends empty.
  void release_all();
  // Refreshes locks close to their deadline every 15 s until `stop` is set.
  void run_heartbeat_loop(const std::shared_ptr<std::atomic<bool>>& stop);

  // The server's current answer for `path`; also updates `others`.
  Result<std::optional<FileLockInfo>> check_remote(std::string_view path);
  // The cached lock of another user on `path`; no server contact.
  std::optional<FileLockInfo> locked_by_other(std::string_view path) const;
  // Applies one entry of a lock event: `locks` is the event's lock list.
  void ingest_lock_row(std::string_view path, const nlohmann::json& locks);

  // (path, whole seconds until the deadline, never below 0), by path.
  std::vector<std::pair<std::string, std::int64_t>> snapshot_held_by_us() const;
  // Other users' locks by path, after dropping expired entries.
  std::vector<std::pair<std::string, FileLockInfo>> snapshot_other_held();

  // The local time 300 s from now as "%Y%m%dT%H%M%S".
  std::string format_time_till() const;

 private:
  FileLockManager(std::shared_ptr<LockClient> client, std::shared_ptr<Clock> clock);
  void heartbeat(const std::shared_ptr<std::atomic<bool>>& stop);
  void remember_other(std::string_view path, const FileLockInfo& info);
  void forget_other(std::string_view path);

  const std::shared_ptr<LockClient> client_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex held_mu_;
  std::map<std::string, HeldLock, std::less<>> held_;  // guarded by held_mu_
  mutable std::mutex others_mu_;
  std::map<std::string, FileLockInfo, std::less<>> others_;  // guarded by others_mu_
};

// Formats a wall-clock instant as "%Y%m%dT%H%M%S" in local time.
std::string format_local(Clock::WallTime t);
// True when an expiry text has passed at `now`: "...Z" is read as UTC,
// anything else as local time; an unreadable text never expires.
bool expiry_passed(std::string_view expires, Clock::WallTime now);

}  // namespace pelm::file_locks
