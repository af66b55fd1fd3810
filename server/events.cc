/*
 * Keeps one Stream per session id in a map under a single mutex. push appends numbered markup and
 * notifies the stream's condition variable. poll drops acknowledged entries and parks on that
 * variable until something is queued, the stream ends, or shutdown sets stopping_. end and
 * shutdown set their flag under the same mutex before notifying, so a parked poll's predicate sees
 * it on waking. A parked poll keeps its Stream alive through its shared pointer after end removes
 * the stream from the map.
 */
#include "events.h"

#include <algorithm>

namespace tolma_server {

// Creates an empty stream on the first use of an id, so no registration step is needed; the caller
// must hold mu_.
std::shared_ptr<EventStreams::Stream> EventStreams::stream_locked(const std::string& session_id) {
  auto& s = streams_[session_id];
  if (!s) s = std::make_shared<Stream>();
  return s;
}

void EventStreams::push(const std::string& session_id, std::string markup, bool coalesce) {
  std::lock_guard lock(mu_);
  auto s = stream_locked(session_id);
  if (s->ended) return;
  // Coalescing compares only against events still queued; once acknowledged, the same text queues
  // again.
  if (coalesce && std::any_of(s->queue.begin(), s->queue.end(), [&](const auto& e) { return e.second == markup; }))
    return;
  s->queue.emplace_back(++s->last_seq, std::move(markup));
  s->cv.notify_all();
}

EventStreams::PollResult EventStreams::poll(const std::string& session_id, std::uint64_t ack_seq,
                                            std::chrono::milliseconds max_wait) {
  std::unique_lock lock(mu_);
  // Example: with events 1 and 2 queued, an ack of 99 is clamped to 2, both are popped, and the
  // answer is Nothing with resp_seq 2.
  auto s = stream_locked(session_id);
  // An acknowledgement beyond the last event (a client that kept a number
  // from elsewhere) must not hide the events still to come.
  ack_seq = std::min(ack_seq, s->last_seq);
  while (!s->queue.empty() && s->queue.front().first <= ack_seq) s->queue.pop_front();
  auto ready = [&] { return stopping_ || s->ended || !s->queue.empty(); };
  // A max_wait of zero answers at once; wait_for releases mu_ while parked and re-checks the
  // predicate after spurious wakeups.
  if (!ready() && max_wait.count() > 0) {
    ++parked_;
    s->cv.wait_for(lock, max_wait, ready);
    --parked_;
  }
  PollResult out;
  // An ended stream answers Ended with resp_seq 0 and no events.
  if (s->ended) {
    out.kind = PollResult::Kind::Ended;
    return out;
  }
  // With nothing queued, the answer still carries the last number so that the client can
  // acknowledge it next.
  out.resp_seq = s->last_seq;
  if (s->queue.empty()) return out;
  out.kind = PollResult::Kind::Events;
  for (const auto& [seq, text] : s->queue) out.events.push_back(text);
  out.resp_seq = s->queue.back().first;
  return out;
}

void EventStreams::enable_mailbox(const std::string& session_id, std::vector<std::string> folders) {
  std::lock_guard lock(mu_);
  stream_locked(session_id)->mailbox_folders = std::move(folders);
}

std::vector<std::string> EventStreams::mailbox_folders(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session_id);
  return it == streams_.end() ? std::vector<std::string>{} : it->second->mailbox_folders;
}

void EventStreams::end(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(session_id);
  if (it == streams_.end()) return;
  it->second->ended = true;
  it->second->queue.clear();
  it->second->cv.notify_all();
  streams_.erase(it);  // parked polls keep their shared pointer
}

void EventStreams::shutdown() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (auto& [id, s] : streams_) s->cv.notify_all();
}

std::size_t EventStreams::parked() const {
  std::lock_guard lock(mu_);
  return parked_;
}

}  // namespace tolma_server
