/*
 * Implements the real clock over the standard steady and system clocks, and a fake clock whose two
 * times are fixed bases plus one elapsed offset shared under a mutex; advancing that offset wakes
 * threads blocked in sleep_for.
 */
#include "common/clock.h"

#include <thread>

namespace pelm {

void RealClock::sleep_for(Duration d) { std::this_thread::sleep_for(d); }

std::shared_ptr<Clock> real_clock() {
  // Created on the first call and shared afterwards, so every caller gets the same instance.
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(bool auto_advance)
    : auto_advance_(auto_advance),
      steady_base_(std::chrono::steady_clock::now()),
      wall_base_(std::chrono::system_clock::now()) {}

Clock::SteadyTime FakeClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_base_ + elapsed_;
}

Clock::WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

void FakeClock::sleep_for(Duration d) {
  std::unique_lock lock(mu_);
  sleeps_.push_back(d);
  if (auto_advance_) {
    elapsed_ += d;
    cv_.notify_all();
    return;
  }
  // Waits for an absolute target on the shared offset: a 5 s sleep begun at offset 0 is released
  // by the second of two 3 s advances, not the first.
  const Duration until = elapsed_ + d;
  cv_.wait(lock, [&] { return elapsed_ >= until; });
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  elapsed_ += d;
  cv_.notify_all();
}

void FakeClock::set_wall(WallTime t) {
  std::lock_guard lock(mu_);
  // Rebases the wall time so that wall_now returns t now and keeps moving with later advances.
  wall_base_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
}

std::vector<Clock::Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::clear_sleeps() {
  std::lock_guard lock(mu_);
  sleeps_.clear();
}

}  // namespace pelm
