#include "platform/watcher.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelm::platform::watcher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;
using testing::IsSupersetOf;

constexpr auto kDebounce = 2000ms;

// Real inotify on a temporary folder; the clock that decides settling is
// moved by the test.
class WatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    auto w = create(kDebounce, [this](std::expected<Batch, WatchError> b) { receive(std::move(b)); }, clock_);
    ASSERT_TRUE(w) << w.error().message;
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->watch(root()));
  }

  void receive(std::expected<Batch, WatchError> b) {
    std::unique_lock lock(mu_);
    if (b) batches_.push_back(std::move(*b));
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_handler_; });
  }

  const fs::path& root() const { return dir_.path(); }

  static void write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

  // Waits (real time) until the watcher has noted at least n paths and
  // nothing more arrives for a moment (a new folder's files follow it).
  void wait_pending(std::size_t n) {
    for (int i = 0; i < 400 && watcher_->pending() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(watcher_->pending(), n);
    for (std::size_t last = 0, quiet = 0; quiet < 4; std::this_thread::sleep_for(20ms)) {
      const std::size_t now = watcher_->pending();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

  // Waits for the next batch to be delivered.
  Batch next_batch() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return !batches_.empty(); });
    if (batches_.empty()) {
      ADD_FAILURE() << "no batch delivered";
      return {};
    }
    Batch b = std::move(batches_.front());
    batches_.erase(batches_.begin());
    return b;
  }

  bool no_batch_for(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    std::lock_guard lock(mu_);
    return batches_.empty();
  }

  // Lets the watcher see the events, then lets them settle.
  Batch settle(std::size_t expected_pending) {
    wait_pending(expected_pending);
    clock_->advance(kDebounce);
    return next_batch();
  }

  test_support::TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  bool hold_handler_ = false;
  std::unique_ptr<DebouncedWatcher> watcher_;
};

TEST_F(WatcherTest, PathSettlesOnlyAfterTheDebounceWithoutEvents) {
  write(root() / "a.txt");
  wait_pending(1);
  clock_->advance(1900ms);
  EXPECT_TRUE(no_batch_for(200ms));
  write(root() / "a.txt", "again");  // a new event restarts the wait
  std::this_thread::sleep_for(100ms);
  clock_->advance(1900ms);
  EXPECT_TRUE(no_batch_for(200ms));
  clock_->advance(200ms);
  const Batch b = next_batch();
  EXPECT_EQ(b.paths, std::vector<fs::path>{root() / "a.txt"});
  EXPECT_FALSE(b.events_lost);
}

TEST_F(WatcherTest, ReportsCreatedModifiedAndDeletedFilesInOneBatch) {
  write(root() / "old.txt");
  settle(1);
  write(root() / "new.txt");
  write(root() / "old.txt", "changed");
  fs::remove(root() / "old.txt");
  const Batch b = settle(2);
  EXPECT_THAT(b.paths, testing::UnorderedElementsAre(root() / "new.txt", root() / "old.txt"));
}

TEST_F(WatcherTest, NewFoldersAreWatchedAndTheirFilesReported) {
  // Created in one go: the inner files may exist before their folder's watch.
  fs::create_directories(root() / "a/b/c");
  write(root() / "a/b/c/deep.txt");
  write(root() / "a/top.txt");
  EXPECT_THAT(settle(3).paths, IsSupersetOf({root() / "a/b/c/deep.txt", root() / "a/top.txt"}));

  // The new folders are watched: a later change deep inside is reported.
  write(root() / "a/b/c/later.txt");
  EXPECT_THAT(settle(1).paths, Contains(root() / "a/b/c/later.txt"));
}

TEST_F(WatcherTest, MovedFolderIsReportedAtBothPlacesAndWatchedAtTheNewOne) {
  fs::create_directories(root() / "from/sub");
  write(root() / "from/sub/f.txt");
  settle(1);
  fs::rename(root() / "from", root() / "to");
  const Batch moved = settle(2);
  EXPECT_THAT(moved.paths, IsSupersetOf({root() / "from", root() / "to/sub/f.txt"}));

  write(root() / "to/sub/g.txt");
  EXPECT_THAT(settle(1).paths, Contains(root() / "to/sub/g.txt"));
}

TEST_F(WatcherTest, OverflowReportsEveryFileAndSaysEventsWereLost) {
  fs::create_directories(root() / "many");
  write(root() / "before.txt");
  settle(2);
  hold_handler_ = true;  // the next batch blocks the watcher's thread
  write(root() / "before.txt", "2");
  settle(1);
  // While nobody reads, far more events than the kernel queues (16384 by
  // default) arrive.
  for (int i = 0; i < 12000; ++i) write(root() / "many" / std::to_string(i));
  {
    std::lock_guard lock(mu_);
    hold_handler_ = false;
  }
  cv_.notify_all();
  std::set<fs::path> seen;
  bool lost = false;
  for (int i = 0; i < 5 && seen.size() < 12001; ++i) {
    const Batch b = settle(1);
    lost = lost || b.events_lost;
    seen.insert(b.paths.begin(), b.paths.end());
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(seen.contains(root() / "before.txt"));
  EXPECT_TRUE(seen.contains(root() / "many" / "11999"));
}

TEST(Watcher, WatchingAMissingFolderFails) {
  auto w = create(kDebounce, [](auto) {});
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->watch("/nonexistent/pelm-watch"));
}

// The sync folder deleted, or moved away, and made again: it is watched
// again, the batch says events were lost (the caller rescans), and later
// changes are reported as before.
TEST_F(WatcherTest, ARootThatIsDeletedOrMovedAwayIsWatchedAgainWhenItIsBack) {
  for (const bool move_away : {false, true}) {
    SCOPED_TRACE(move_away ? "moved away" : "deleted");
    write(root() / "a.txt");
    settle(1);
    const fs::path elsewhere = root().string() + "-moved";
    if (move_away) {
      fs::rename(root(), elsewhere);
    } else {
      fs::remove_all(root());
    }
    std::this_thread::sleep_for(100ms);
    clock_->advance(kDebounce);
    next_batch();  // the root reported gone
    fs::create_directories(root());
    clock_->advance(1s);  // the next check of the roots
    Batch back = settle(1);
    EXPECT_TRUE(back.events_lost);
    write(root() / "b.txt");
    const Batch later = settle(1);
    EXPECT_THAT(later.paths, Contains(root() / "b.txt"));
    EXPECT_FALSE(later.events_lost);
    fs::remove_all(elsewhere);
    fs::remove_all(root() / "b.txt");
    settle(1);
  }
}

}  // namespace
}  // namespace pelm::platform::watcher
