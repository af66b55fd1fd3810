// Per-session event queues and the long poll on them. Every event gets the
// next sequence number of its session; it stays queued until a poll
// acknowledges it (ackSeq at or above its number), so an event whose reply
// was lost is delivered again. A poll with nothing to deliver parks on a
// condition variable until an event arrives, the session ends, the server
// stops or the wait time runs out; it never spins.
//
// Thread-safety: all methods may be called from any thread. One mutex guards
// the table; each session's queue has its own condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolma_server {

class EventStreams {
 public:
  struct PollResult {
    enum class Kind { Events, Nothing, Ended } kind = Kind::Nothing;
    std::uint64_t resp_seq = 0;
    std::vector<std::string> events;  // markup of each event, in order
  };

  // Queues an event (one markup element) for a session and wakes its polls.
  // `coalesce`: skip it when the same text is already queued unacknowledged.
  void push(const std::string& session_id, std::string markup, bool coalesce = false);

  // Acknowledges up to `ack_seq`, then answers the events after it, waiting
  // up to `max_wait` for one when none is queued.
  PollResult poll(const std::string& session_id, std::uint64_t ack_seq, std::chrono::milliseconds max_wait);

  // Mailbox change reports: a session asks for them once per session.
  void enable_mailbox(const std::string& session_id, std::vector<std::string> folders);
  // The folder views named in the session's request; empty when it never asked.
  std::vector<std::string> mailbox_folders(const std::string& session_id);

  // The session ended: parked polls answer at once; the queue is dropped.
  void end(const std::string& session_id);
  // The server stops: every parked poll answers at once.
  void shutdown();

  std::size_t parked() const;

 private:
  struct Stream {
    std::deque<std::pair<std::uint64_t, std::string>> queue;
    std::uint64_t last_seq = 0;
    std::vector<std::string> mailbox_folders;
    bool ended = false;
    std::condition_variable cv;
  };
  std::shared_ptr<Stream> stream_locked(const std::string& session_id);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Stream>> streams_;
  std::size_t parked_ = 0;
  bool stopping_ = false;
};

}  // namespace tolma_server
