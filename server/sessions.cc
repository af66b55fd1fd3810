/*
 * Keeps the session table: live sessions keyed by id with their account and times, plus a bounded
 * memory of ended ids so that callers can tell an ended session from one never seen. Every public
 * method takes mu_, and the helpers ending in _locked expect it already held. Idle sessions end
 * lazily. open and snapshot sweep all of them, and touch ends only the one it looks up, while
 * is_live and live_ids merely leave idle ones out. Ids come from random_token, drawn with
 * OpenSSL's RAND_bytes.
 */
#include "sessions.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tolma_server {
namespace {
// At most this many ended ids are remembered; the oldest are forgotten first and then look
// unknown.
constexpr std::size_t kEndedMemory = 4096;
}  // namespace

std::string random_token(std::size_t length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof(kAlphabet) - 1;  // 62
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  // For example, byte 70 gives 70 % 62 = 8, the letter I; each letter comes from exactly four byte
  // values below 248.
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("no random bytes available");
    // Bytes of 248 and above are dropped, so every letter is equally likely.
    for (unsigned char b : buf)
      if (b < 4 * kLetters && out.size() < length) out += kAlphabet[b % kLetters];
  }
  return out;
}

SessionTable::SessionTable(std::shared_ptr<pelm::Clock> clock, std::chrono::seconds idle_limit)
    : clock_(std::move(clock)), idle_limit_(idle_limit) {}

std::string SessionTable::open(const std::string& account) {
  std::lock_guard lock(mu_);
  expire_idle_locked();
  std::string id;
  // A new id must differ from every live id and every remembered ended id, so a remembered id is
  // never handed out again.
  do id = random_token(); while (live_.contains(id) || ended_.contains(id));
  auto now = clock_->steady_now();
  live_.emplace(id, SessionInfo{id, account, now, now});
  return id;
}

SessionTable::Lookup SessionTable::touch(const std::string& id, SessionInfo* out) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return ended_.contains(id) ? Lookup::Ended : Lookup::Unknown;
  auto now = clock_->steady_now();
  // touch ends the idle session it finds, so the same id answers Ended from then on.
  if (now - it->second.last_used > idle_limit_) {
    end_locked(id);
    return Lookup::Ended;
  }
  it->second.last_used = now;
  if (out) *out = it->second;
  return Lookup::Live;
}

bool SessionTable::close(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!live_.contains(id)) return false;
  end_locked(id);
  return true;
}

std::vector<std::string> SessionTable::kill_account(const std::string& account) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, info] : live_)
    if (info.account == account) ids.push_back(id);
  for (const auto& id : ids) end_locked(id);
  return ids;
}

bool SessionTable::is_live(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  return it != live_.end() && clock_->steady_now() - it->second.last_used <= idle_limit_;
}

std::vector<std::string> SessionTable::live_ids(const std::string& account) {
  std::lock_guard lock(mu_);
  auto now = clock_->steady_now();
  std::vector<std::string> out;
  for (const auto& [id, info] : live_)
    if (info.account == account && now - info.last_used <= idle_limit_) out.push_back(id);
  return out;
}

std::vector<SessionInfo> SessionTable::snapshot() {
  std::lock_guard lock(mu_);
  expire_idle_locked();
  std::vector<SessionInfo> out;
  for (const auto& [id, info] : live_) out.push_back(info);
  return out;
}

void SessionTable::end_locked(const std::string& id) {
  live_.erase(id);
  // An id that is ended twice is recorded once, so the order queue holds no duplicates.
  if (ended_.insert(id).second) ended_order_.push_back(id);
  while (ended_order_.size() > kEndedMemory) {
    ended_.erase(ended_order_.front());
    ended_order_.pop_front();
  }
}

void SessionTable::expire_idle_locked() {
  auto now = clock_->steady_now();
  std::vector<std::string> idle;
  for (const auto& [id, info] : live_)
    if (now - info.last_used > idle_limit_) idle.push_back(id);
  for (const auto& id : idle) end_locked(id);
}

}  // namespace tolma_server
