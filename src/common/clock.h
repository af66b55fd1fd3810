// The one clock of the program. Everything that waits, expires or backs off
// asks a Clock, so tests drive time with FakeClock instead of sleeping.
//
// Thread-safety: both implementations may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace pelm {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep_for(Duration d) = 0;
};

class RealClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(Duration d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> real_clock();

// A clock that only moves when told. `sleep_for` either advances the clock
// itself (auto-advance, the default: a back-off sequence runs instantly and
// the sleeps are recorded) or blocks until another thread advances it far
// enough (for loops running on their own threads).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(bool auto_advance = true);

  SteadyTime steady_now() const override;
  WallTime wall_now() const override;
  void sleep_for(Duration d) override;

  void advance(Duration d);
  void set_wall(WallTime t);
  // The durations passed to sleep_for, in order.
  std::vector<Duration> sleeps() const;
  void clear_sleeps();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool auto_advance_;
  Duration elapsed_{};
  SteadyTime steady_base_;
  WallTime wall_base_;
  std::vector<Duration> sleeps_;
};

}  // namespace pelm
