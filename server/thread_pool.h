// The task queue behind tolma-server's HTTP listener. Long polls park a
// serving thread for up to their wait time, so a fixed pool would let a few
// hundred parked polls starve every other request. This pool starts a new
// thread whenever no idle one is free (up to a generous limit), and threads
// that stay idle for a while end again, so an idle server keeps only a few.
//
// Thread-safety: enqueue() may be called from any thread; shutdown() once,
// from the thread that stops the server (it joins every worker).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tolma_server {

class GrowingThreadPool final : public httplib::TaskQueue {
 public:
  // `keep` threads never retire; at most `limit` run at once (further tasks
  // wait in the queue until a thread is free).
  GrowingThreadPool(std::size_t keep, std::size_t limit,
                    std::chrono::seconds idle_retire = std::chrono::seconds(30));
  ~GrowingThreadPool() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  std::size_t threads() const;

 private:
  void work(std::list<std::thread>::iterator self);

  const std::size_t keep_;
  const std::size_t limit_;
  const std::chrono::seconds idle_retire_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> workers_;
  std::list<std::thread> retired_;  // ended threads waiting to be joined
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tolma_server
