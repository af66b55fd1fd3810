// The notification hub's state: which sessions are registered (with their
// account and the accounts they follow) and each registered session's
// session data, a list of hub events numbered per session that stays until
// the session acknowledges it. The service decides what to announce and to
// whom (service_hub.cc); this class only keeps the books.
//
// Thread-safety: all methods may be called from any thread (one mutex).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolma_server {

class NotifyHub {
 public:
  struct Registration {
    std::string session_id;
    std::string account;
    std::set<std::string> followed;
  };
  struct Event {
    std::uint64_t seq = 0;
    std::string json;  // the whole event object, compact
  };

  // Registers (or re-registers) a session; returns the first sequence number
  // the session will see.
  std::uint64_t register_session(const std::string& session_id, const std::string& account,
                                 std::set<std::string> followed);
  // False when the session was not registered.
  bool unregister(const std::string& session_id);
  // Drops the events up to and including `last_seq`; false when unknown.
  bool ack(const std::string& session_id, std::uint64_t last_seq);

  std::vector<Registration> registrations() const;
  // Appends an event whose object gets the next sequence number of the
  // session as `seq_key`; false when the session is not registered.
  bool append(const std::string& session_id, const std::string& seq_key, const std::string& kind_key,
              const std::string& kind, const std::string& data_key, const std::string& payload_json);
  // The unacknowledged events, oldest first.
  std::vector<Event> unacked(const std::string& session_id) const;

 private:
  struct Data {
    Registration reg;
    bool registered = false;
    std::uint64_t last_seq = 0;
    std::deque<Event> events;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Data> sessions_;
};

}  // namespace tolma_server
