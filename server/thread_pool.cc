#include "thread_pool.h"

#include "common/log.h"

namespace tolma_server {

GrowingThreadPool::GrowingThreadPool(std::size_t keep, std::size_t limit, std::chrono::seconds idle_retire)
    : keep_(keep), limit_(limit < 1 ? 1 : limit), idle_retire_(idle_retire) {}

GrowingThreadPool::~GrowingThreadPool() { shutdown(); }

void GrowingThreadPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  tasks_.push_back(std::move(fn));
  // Threads that retired since the last call are joined here, off the hot path
  // of the workers themselves (join of an ended thread returns at once).
  for (auto& t : retired_) t.join();
  retired_.clear();
  if (idle_ >= tasks_.size() || workers_.size() >= limit_) {
    cv_.notify_one();
    return;
  }
  workers_.emplace_front();
  auto self = workers_.begin();
  *self = std::thread([this, self] { work(self); });
}

void GrowingThreadPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_retire_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woke && workers_.size() > keep_) {
      // Idle too long: leave the pool. The thread object moves to the retired
      // list, where the next enqueue or shutdown joins it.
      retired_.splice(retired_.end(), workers_, self);
      return;
    }
    if (tasks_.empty()) {
      if (stopping_) return;
      continue;
    }
    auto fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      pelm::log::get("tolma_server")->error("request task failed: {}", e.what());
    } catch (...) {
      pelm::log::get("tolma_server")->error("request task failed");
    }
    lock.lock();
  }
}

void GrowingThreadPool::shutdown() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Once stopping, no worker retires itself any more, so both lists are
    // final: workers finish the queued tasks, then end.
    all.splice(all.end(), workers_);
    all.splice(all.end(), retired_);
  }
  cv_.notify_all();
  for (auto& t : all) t.join();
}

std::size_t GrowingThreadPool::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace tolma_server
