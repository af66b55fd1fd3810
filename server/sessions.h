// The live sessions of the server. A login creates a session with a random id;
// every use refreshes its idle timer; a session unused for longer than the idle
// limit, logged out or killed ends. Ended ids are remembered (a bounded number)
// so that their owners get the "session ended" answer instead of "not open".
//
// Thread-safety: all methods may be called from any thread (one mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.h"

namespace tolma_server {

struct SessionInfo {
  std::string id;
  std::string account;
  pelm::Clock::SteadyTime created;
  pelm::Clock::SteadyTime last_used;
};

class SessionTable {
 public:
  enum class Lookup { Live, Ended, Unknown };

  SessionTable(std::shared_ptr<pelm::Clock> clock, std::chrono::seconds idle_limit);

  // Opens a session for the account and returns its id.
  std::string open(const std::string& account);
  // Finds a live session and refreshes its idle timer; expires it first when
  // it has been idle too long.
  Lookup touch(const std::string& id, SessionInfo* out);
  // Ends one session; false when it was not live.
  bool close(const std::string& id);
  // Ends every session of an account; returns the ids that ended.
  std::vector<std::string> kill_account(const std::string& account);
  // True while the session is live; does not refresh its idle timer.
  bool is_live(const std::string& id);
  // The live sessions of an account (idle ones are left out, not ended).
  std::vector<std::string> live_ids(const std::string& account);
  std::vector<SessionInfo> snapshot();

 private:
  void end_locked(const std::string& id);
  void expire_idle_locked();

  std::shared_ptr<pelm::Clock> clock_;
  std::chrono::seconds idle_limit_;
  std::mutex mu_;
  std::unordered_map<std::string, SessionInfo> live_;
  std::unordered_set<std::string> ended_;
  std::deque<std::string> ended_order_;
};

// Random characters from [A-Za-z0-9] drawn from OpenSSL's secure generator.
std::string random_token(std::size_t length = 32);

}  // namespace tolma_server
