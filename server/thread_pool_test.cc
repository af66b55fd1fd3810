// The listener's task queue grows past its kept threads when every thread is
// busy, and shrinks again once the extra threads stay idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "thread_pool.h"

namespace tolma_server {
namespace {

using namespace std::chrono_literals;

TEST(GrowingThreadPoolTest, GrowsForBlockedTasksAndShrinksWhenIdle) {
  GrowingThreadPool pool(2, 64, std::chrono::seconds(1));
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 20; ++i)
    pool.enqueue([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(5ms);
      ++finished;
    });
  // All twenty run at once: none waits for another to finish.
  for (int i = 0; i < 400 && started < 20; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started, 20);
  EXPECT_EQ(pool.threads(), 20u);
  release = true;
  for (int i = 0; i < 400 && finished < 20; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(pool.threads(), 2u);
  // The kept threads still serve.
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  for (int i = 0; i < 200 && !ran; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
  pool.shutdown();
}

TEST(GrowingThreadPoolTest, LimitQueuesTheRest) {
  GrowingThreadPool pool(1, 3);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 10; ++i)
    pool.enqueue([&] {
      int now = ++running;
      for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {}
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  pool.shutdown();  // finishes the queued tasks first
  EXPECT_EQ(done, 10);
  EXPECT_LE(peak, 3);
}

}  // namespace
}  // namespace tolma_server
