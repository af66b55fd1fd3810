/*
 * Tracks server file locks for this client. try_acquire tests and takes a lock and keeps its token
 * in held_ with a steady-clock deadline; the heartbeat refreshes entries near that deadline, and
 * release or release_all give tokens back. others_ caches other users' locks from tests,
 * check_remote and lock events, and drops them by expiry text in snapshot_other_held. Each method
 * copies what it needs under a mutex and calls the server after letting go.
 */
#include "file_locks/file_locks.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/text.h"
#include "tolma/protocol.h"

namespace pelm::file_locks {
namespace {

auto logger() { return log::get("pelm_drive::file_locks"); }

// Reads "%Y%m%dT%H%M%S" strictly: 15 characters, digits and a "T".
std::optional<std::tm> parse_stamp(std::string_view s) {
  // Position 8 must be T and the other fourteen digits, so signs, spaces and separators fail
  // before any number is read.
  if (s.size() != 15 || s[8] != 'T') return std::nullopt;
  for (std::size_t i = 0; i < 15; ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  const auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  // Example: "20250305T140708" gives tm_year 125, tm_mon 2 (zero-based March), day 5, 14:07:08.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  // Seconds up to 60 pass, allowing a leap second.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  // -1 lets mktime decide whether daylight saving applies to a local stamp.
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace

// Non-null only for LockedBy; the pointer refers into this error and lives as long as it.
const FileLockInfo* AcquireError::holder() const {
  const auto* l = std::get_if<LockedBy>(&error);
  return l ? &l->info : nullptr;
}

// With no holder the variant holds Other, its only other alternative, so std::get does not throw.
std::string AcquireError::display() const {
  if (const auto* h = holder()) return fmt::format("locked by {}", h->owner);
  return std::get<Other>(error).message;
}

// localtime_r uses the process time zone, so one instant formats differently per zone; 32 bytes
// hold the 15 characters and the terminator.
std::string format_local(Clock::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

bool expiry_passed(std::string_view expires, Clock::WallTime now) {
  // "20250305T140708Z" is read with timegm, "20250305T140708" with mktime in the local zone.
  const bool utc = expires.ends_with('Z');
  if (utc) expires.remove_suffix(1);
  auto tm = parse_stamp(expires);
  // Unreadable text returns false, so such a lock is never treated as expired.
  if (!tm) return false;
  const std::time_t at = utc ? ::timegm(&*tm) : std::mktime(&*tm);
  if (at == static_cast<std::time_t>(-1)) return false;
  // Compared in seconds: far-future texts do not fit the clock's ticks.
  return at < std::chrono::system_clock::to_time_t(now);
}

FileLockManager::FileLockManager(std::shared_ptr<LockClient> client, std::shared_ptr<Clock> clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

std::shared_ptr<FileLockManager> FileLockManager::create(std::shared_ptr<LockClient> client,
                                                         std::shared_ptr<Clock> clock) {
  // Plain new because the constructor is private and std::make_shared cannot reach it.
  return std::shared_ptr<FileLockManager>(new FileLockManager(std::move(client), std::move(clock)));
}

// Example: at local 14:07:09 this gives the text for 14:12:09.
std::string FileLockManager::format_time_till() const { return format_local(clock_->wall_now() + kLockLifetime); }

void FileLockManager::remember_other(std::string_view path, const FileLockInfo& info) {
  std::lock_guard lock(others_mu_);
  others_.insert_or_assign(std::string(path), info);
}

void FileLockManager::forget_other(std::string_view path) {
  std::lock_guard lock(others_mu_);
  if (auto it = others_.find(path); it != others_.end()) others_.erase(it);
}

std::expected<void, AcquireError> FileLockManager::try_acquire(std::string_view path) {
  // Testing first reports a foreign holder by name without attempting an acquire.
  auto answer = client_->file_lock_test(path);
  if (!answer) return std::unexpected(AcquireError::other(answer.error().message));
  const std::string me = client_->username();
  if (*answer) {
    const FileLockInfo& info = **answer;
    if (info.owner != me) {
      logger()->info("[FLock] {} is locked by {}", path, info.owner);
      remember_other(path, info);
      return std::unexpected(AcquireError::locked_by(info));
    }
    // Our own lock counts as success, but no token enters held_, so neither the heartbeat nor
    // release touches it.
    logger()->info("[FLock] {} already locked by us (no token cached)", path);
    return {};
  }
  auto token = client_->file_lock_acquire(path, format_time_till(), me);
  if (token) {
    {
      std::lock_guard lock(held_mu_);
      // A steady deadline keeps wall-clock jumps from making the heartbeat miss or rush a refresh.
      held_.insert_or_assign(std::string(path), HeldLock{*token, clock_->steady_now() + kLockLifetime});
    }
    // We hold the lock now, so any cached foreign entry for the path is stale.
    forget_other(path);
    logger()->info("[FLock] Acquired {} (expires in {}s)", path, kLockLifetime.count());
    return {};
  }
  logger()->warn("[FLock] Acquire race lost on {}: {}", path, token.error().message);
  // A second test names a holder who locked in between; if it fails, shows no lock or shows ours,
  // the acquire's own error is returned.
  auto again = client_->file_lock_test(path);
  if (again && *again && (*again)->owner != me) {
    remember_other(path, **again);
    return std::unexpected(AcquireError::locked_by(**again));
  }
  return std::unexpected(AcquireError::other(token.error().message));
}

Status FileLockManager::release(std::string_view path) {
  // The entry leaves held_ before the server call; if the release fails it is not put back.
  std::optional<HeldLock> entry;
  {
    std::lock_guard lock(held_mu_);
    if (auto it = held_.find(path); it != held_.end()) {
      entry = std::move(it->second);
      held_.erase(it);
    }
  }
  // A path we do not hold releases as success without a server call.
  if (!entry) return {};
  auto r = client_->file_lock_release(path, entry->token);
  if (r) logger()->info("[FLock] Released {}", path);
  return r;
}

void FileLockManager::release_all() {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    std::lock_guard lock(held_mu_);
    for (const auto& [p, h] : held_) pairs.emplace_back(p, h.token);
  }
  for (const auto& [p, token] : pairs) (void)client_->file_lock_release(p, token);
  std::lock_guard lock(held_mu_);
  // Only the locks given back above; one taken meanwhile stays held.
  for (const auto& [p, token] : pairs)
    if (auto it = held_.find(p); it != held_.end() && it->second.token == token) held_.erase(it);
}

void FileLockManager::run_heartbeat_loop(const std::shared_ptr<std::atomic<bool>>& stop) {
  // An exception ends the loop with an error log instead of leaving this function.
  try {
    heartbeat(stop);
  } catch (const std::exception& e) {
    logger()->error("[FLock] Heartbeat thread ended: {}", e.what());
  }
}

void FileLockManager::heartbeat(const std::shared_ptr<std::atomic<bool>>& stop) {
  while (true) {
    // Sleeping first means the stop flag is seen at most one period late.
    clock_->sleep_for(kHeartbeatPeriod);
    if (stop->load()) return;
    std::vector<std::pair<std::string, std::string>> due;
    {
      std::lock_guard lock(held_mu_);
      const auto now = clock_->steady_now();
      for (const auto& [p, h] : held_) {
        // Example: at 270 s after acquiring, 30 s are left, not due; at 285 s, 15 s, due. A 29 s
        // margin, wider than the 15 s period, lets a timely tick catch each lock before its
        // deadline.
        const auto left = h.deadline > now ? std::chrono::duration_cast<std::chrono::seconds>(h.deadline - now)
                                           : std::chrono::seconds(0);
        if (left <= kRefreshMargin) due.emplace_back(p, h.token);
      }
    }
    for (const auto& [p, token] : due) {
      auto r = client_->file_lock_refresh(p, token, format_time_till());
      // Looked up again because release or a new acquire may have changed the entry during the
      // refresh call.
      std::lock_guard lock(held_mu_);
      auto it = held_.find(p);
      if (r) {
        if (it != held_.end()) it->second.deadline = clock_->steady_now() + kLockLifetime;
        logger()->info("[FLock] Heartbeat refreshed {}", p);
      } else {
        logger()->warn("[FLock] Heartbeat failed for {}, dropping: {}", p, r.error().message);
        // Only an unchanged token is dropped, so a lock re-taken meanwhile survives.
        if (it != held_.end() && it->second.token == token) held_.erase(it);
      }
    }
  }
}

Result<std::optional<FileLockInfo>> FileLockManager::check_remote(std::string_view path) {
  auto answer = client_->file_lock_test(path);
  // A request error passes through and leaves the cache unchanged.
  if (!answer) return answer;
  if (*answer && (*answer)->owner != client_->username())
    remember_other(path, **answer);
  else
    forget_other(path);
  return answer;
}

std::optional<FileLockInfo> FileLockManager::locked_by_other(std::string_view path) const {
  std::lock_guard lock(others_mu_);
  if (auto it = others_.find(path); it != others_.end()) return it->second;
  return std::nullopt;
}

void FileLockManager::ingest_lock_row(std::string_view path, const nlohmann::json& locks) {
  // A non-array value changes nothing, while an empty array counts as unlocked.
  if (!locks.is_array()) return;
  const std::string owner_key = tolma::proto::LOCK_OWNER_KEY.str();
  const std::string expires_key = tolma::proto::LOCK_EXPIRES_KEY.str();
  // The first element with a non-empty trimmed owner wins; later ones are not read.
  for (const auto& el : locks) {
    if (!el.is_object()) continue;
    const auto o = el.find(owner_key);
    if (o == el.end() || !o->is_string()) continue;
    const std::string owner(common::trim(o->get_ref<const std::string&>()));
    if (owner.empty()) continue;
    const auto e = el.find(expires_key);
    // A missing expiry becomes empty text, which never counts as passed, so the entry stays until
    // an unlock or check removes it.
    const std::string expires = (e != el.end() && e->is_string()) ? e->get<std::string>() : std::string();
    logger()->info("[FLock] ingest lock path={} owner={}", path, owner);
    remember_other(path, FileLockInfo{owner, expires});
    return;
  }
  // No usable element means unlocked; the flag only picks the log level.
  bool was = false;
  {
    std::lock_guard lock(others_mu_);
    if (auto it = others_.find(path); it != others_.end()) {
      others_.erase(it);
      was = true;
    }
  }
  if (was)
    logger()->info("[FLock] ingest unlock path={} (was held, removed)", path);
  else
    logger()->debug("[FLock] ingest unlock path={} (not in cache, ignored)", path);
}

std::vector<std::pair<std::string, std::int64_t>> FileLockManager::snapshot_held_by_us() const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  std::lock_guard lock(held_mu_);
  const auto now = clock_->steady_now();
  for (const auto& [p, h] : held_) {
    // Whole seconds, truncated: 29.9 s left reports 29.
    const auto left = h.deadline > now ? std::chrono::duration_cast<std::chrono::seconds>(h.deadline - now).count() : 0;
    out.emplace_back(p, left);
  }
  return out;
}

// Not const because expired entries are erased from the cache, not just left out of the result.
std::vector<std::pair<std::string, FileLockInfo>> FileLockManager::snapshot_other_held() {
  const auto now = clock_->wall_now();
  std::vector<std::pair<std::string, FileLockInfo>> out;
  std::lock_guard lock(others_mu_);
  std::erase_if(others_, [&](const auto& kv) { return expiry_passed(kv.second.expires, now); });
  for (const auto& [p, info] : others_) out.emplace_back(p, info);
  return out;
}

}  // namespace pelm::file_locks
