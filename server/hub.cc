/*
 * Keeps the per-session notification books under one mutex. register_session creates or refreshes
 * a session's entry, append numbers each event and stores it as compact JSON text, ack drops the
 * acknowledged front of the queue, and unacked copies what remains. The sequence counter lives in
 * the entry, so re-registering continues the numbering. unregister erases the entry and its events
 * together. register_session is the only code that inserts into the map.
 */
#include "hub.h"

#include <nlohmann/json.hpp>

namespace tolma_server {

std::uint64_t NotifyHub::register_session(const std::string& session_id, const std::string& account,
                                          std::set<std::string> followed) {
  std::lock_guard lock(mu_);
  // operator[] keeps an existing entry's last_seq and events, so registering again after seq 3
  // returns 4.
  Data& d = sessions_[session_id];
  d.reg = {session_id, account, std::move(followed)};
  d.registered = true;
  return d.last_seq + 1;
}

bool NotifyHub::unregister(const std::string& session_id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(session_id) > 0;
}

bool NotifyHub::ack(const std::string& session_id, std::uint64_t last_seq) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  auto& events = it->second.events;
  while (!events.empty() && events.front().seq <= last_seq) events.pop_front();
  return true;
}

std::vector<NotifyHub::Registration> NotifyHub::registrations() const {
  std::lock_guard lock(mu_);
  std::vector<Registration> out;
  for (const auto& [id, d] : sessions_)
    if (d.registered) out.push_back(d.reg);
  return out;
}

bool NotifyHub::append(const std::string& session_id, const std::string& seq_key, const std::string& kind_key,
                       const std::string& kind, const std::string& data_key, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.registered) return false;
  Data& d = it->second;
  nlohmann::json event = nlohmann::json::object();
  event[seq_key] = ++d.last_seq;
  event[kind_key] = kind;
  // The payload text is parsed so it nests as a JSON value inside the event object instead of as a
  // quoted string.
  event[data_key] = nlohmann::json::parse(payload_json);
  d.events.push_back({d.last_seq, event.dump()});
  return true;
}

std::vector<NotifyHub::Event> NotifyHub::unacked(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  return {it->second.events.begin(), it->second.events.end()};
}

}  // namespace tolma_server
