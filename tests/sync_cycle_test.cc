// The sync cycle on a fake clock against tolma-server: the start phase, the
// 500 ms tick, batched pull requests by owner, full pulls every 10 s (300 s
// with push notifications), a new session forcing a full pull, subscription
// refreshes and quick_sync.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "main/watcher_handler.h"
#include "support/engine_env.h"
#include "support/forwarding_remote.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;

// Counts the listings per folder, the subscription lists and the uploads.
class CountingRemote final : public ForwardingRemote {
 public:
  using ForwardingRemote::ForwardingRemote;
  Result<std::vector<sync::FileEntry>> file_list(std::string_view dir) override {
    {
      std::lock_guard lock(mu_);
      ++lists_[std::string(dir)];
    }
    return inner_->file_list(dir);
  }
  Result<std::vector<sync::FileSubscription>> file_sub_list() override {
    ++sub_lists;
    return inner_->file_sub_list();
  }
  Result<sync::UploadReport> upload(std::string_view p, const std::filesystem::path& f) override {
    ++uploads;
    return inner_->upload(p, f);
  }
  int lists(const std::string& dir) {
    std::lock_guard lock(mu_);
    return lists_[dir];
  }
  std::atomic<int> sub_lists{0}, uploads{0};

 private:
  std::mutex mu_;
  std::map<std::string, int> lists_;
};

class SyncCycle : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    // Pulls are counted by the listings of "Docs" (own files) and of
    // "~alice/Shared/Sub" (the subscription); nothing else lists those.
    server_put("alice", "Shared/x.txt", "x");
    server_put("alice", "Shared/Sub/y.txt", "y");
    server_put("bob", "own.txt", "own");
    server_put("bob", "Docs/d.txt", "d");
    share("alice", "Shared", "bob", "lrwd");
    clock = std::make_shared<FakeClock>(/*auto_advance=*/false);
    side = make_side(
        "bob", "hunter2", "", {},
        [&](auto r) {
          counter = std::make_shared<CountingRemote>(r);
          return counter;
        },
        clock);
  }
  void TearDown() override {
    if (loop.joinable()) {
      stop->store(true);
      for (int i = 0; i < 100 && !done; ++i) step();
      loop.join();
    }
  }

  void start() {
    loop = std::thread([&] {
      side.engine->run(stop);
      done = true;
    });
    wait_for_sleeps(1);
  }
  void wait_for_sleeps(std::size_t n) {
    for (int i = 0; i < 20000 && clock->sleeps().size() < n && !done; ++i) std::this_thread::sleep_for(1ms);
    if (!done) {
      ASSERT_GE(clock->sleeps().size(), n);
    }
  }
  // Lets the loop finish the sleep it is in and run up to its next sleep.
  void step() {
    const auto n = clock->sleeps().size();
    clock->advance(clock->sleeps().back());
    if (!done) wait_for_sleeps(n + 1);
  }
  // Steps until the loop waits on a plain tick again.
  void settle() {
    do step();
    while (clock->sleeps().back() != sync::kTick);
  }
  int own_pulls() { return counter->lists("Docs"); }
  int sub_pulls() { return counter->lists("~alice/Shared/Sub"); }
  // Seconds the loop has slept since it started.
  Clock::Duration slept() {
    Clock::Duration total{};
    for (auto d : clock->sleeps()) total += d;
    return total;
  }

  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<CountingRemote> counter;
  Side side;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> done{false};
  std::thread loop;
};

TEST_F(SyncCycle, StartPhasePullsEverythingOnceAndTheTickDoesNothingElse) {
  start();
  EXPECT_EQ(own_pulls(), 1);
  EXPECT_EQ(sub_pulls(), 1);
  EXPECT_EQ(slurp(side.local("alice/Shared/x.txt")), "x");
  EXPECT_EQ(slurp(side.local("own.txt")), "own");
  // Quiet passes: no network work until the full pull is due.
  for (int i = 0; i < 18; ++i) step();
  EXPECT_EQ(own_pulls(), 1);
  EXPECT_EQ(clock->sleeps().back(), sync::kTick);
  // At 10 s: the full pull of the own files and every subscription.
  step();
  step();
  EXPECT_EQ(own_pulls(), 2);
  EXPECT_EQ(sub_pulls(), 2);
}

TEST_F(SyncCycle, RequestsAreBatchedAndServedByOwner) {
  start();
  // An owner without a subscription pulls nothing (but waits the batch).
  side.engine->request_pull("carol");
  step();
  EXPECT_EQ(clock->sleeps().back(), sync::kBatchWait);
  settle();
  EXPECT_EQ(own_pulls(), 1);
  EXPECT_EQ(sub_pulls(), 1);

  // Several requests for one owner: one pull of that owner only.
  side.engine->request_pull("alice");
  side.engine->request_pull("alice");
  settle();
  EXPECT_EQ(sub_pulls(), 2);
  EXPECT_EQ(own_pulls(), 1);

  // The own canonical name pulls the own files.
  side.engine->request_pull("bob");
  settle();
  EXPECT_EQ(own_pulls(), 2);
  EXPECT_EQ(sub_pulls(), 2);

  // "*" pulls everything without resetting the full-pull timer.
  side.engine->request_pull("*");
  settle();
  EXPECT_EQ(own_pulls(), 3);
  EXPECT_EQ(sub_pulls(), 3);
  while (slept() < 10s + 500ms) step();
  settle();
  EXPECT_EQ(own_pulls(), 4);
}

TEST_F(SyncCycle, PushNotificationsStretchTheFullPullPeriod) {
  side.engine->push_active()->store(true);
  start();
  while (slept() < 60s) step();
  EXPECT_EQ(own_pulls(), 1);
  // The subscription list is refreshed once a minute.
  settle();
  EXPECT_EQ(counter->sub_lists.load(), 2);
}

TEST_F(SyncCycle, NewSessionForcesOneFullPull) {
  start();
  ASSERT_TRUE(side.client->login("bob", "hunter2"));
  settle();
  EXPECT_EQ(own_pulls(), 2);
  EXPECT_EQ(sub_pulls(), 2);
  for (int i = 0; i < 4; ++i) step();
  EXPECT_EQ(own_pulls(), 2);
}

TEST_F(SyncCycle, ChangesArePushedAndPulledWithNotifications) {
  start();
  side.create("note.txt", "new note");
  std::this_thread::sleep_for(20ms);
  server_put("bob", "own.txt", "changed on the server");
  side.engine->request_pull("*");
  settle();
  EXPECT_EQ(slurp(on_server("bob", "note.txt")), "new note");
  EXPECT_EQ(slurp(side.local("own.txt")), "changed on the server");
  std::vector<std::string> notes;
  for (const auto& c : side.runner->calls())
    if (c.args.size() == 2) notes.push_back(c.args[1]);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[0].find("↑ 1 uploaded"), std::string::npos);
  EXPECT_NE(notes[1].find("↓ 1 updated"), std::string::npos);
}

TEST_F(SyncCycle, QuickSyncTwiceInQuickSuccessionPushesOnce) {
  side.create("a.txt", "a");
  std::thread first([&] { side.engine->quick_sync(); });
  wait_for_sleeps(1);
  EXPECT_EQ(clock->sleeps().back(), sync::kQuickSyncDelay);
  side.engine->quick_sync();  // returns at once: one is running
  EXPECT_EQ(clock->sleeps().size(), 1u);
  clock->advance(sync::kQuickSyncDelay);
  first.join();
  EXPECT_EQ(counter->uploads.load(), 1);
  EXPECT_EQ(progress::snapshot(side.progress).status, "↑ 1 uploaded");
  side.create("b.txt", "b");
  std::thread again([&] { side.engine->quick_sync(); });
  wait_for_sleeps(2);
  clock->advance(sync::kQuickSyncDelay);
  again.join();
  EXPECT_EQ(counter->uploads.load(), 2);
}

TEST_F(SyncCycle, TheFolderIsScannedAfterLostEventsAndEveryHour) {
  start();
  // Files nobody reported: the watcher lost the events.
  spit(side.local("lost.txt"), "no event came");
  main::WatcherHandler handler(side.folder, side.engine, side.state, side.runner, [](auto) {});
  platform::watcher::Batch batch;
  batch.events_lost = true;
  handler.handle(batch);
  step();
  EXPECT_EQ(side.row("lost.txt")->state, "local_new");

  // Without any report: the hourly scan finds it.
  spit(side.local("hourly.txt"), "found within the hour");
  clock->advance(sync::kScanPeriod);
  wait_for_sleeps(clock->sleeps().size() + 1);
  settle();
  EXPECT_EQ(slurp(on_server("bob", "hourly.txt")), "found within the hour");
  EXPECT_EQ(slurp(on_server("bob", "lost.txt")), "no event came");
}

}  // namespace
}  // namespace pelm::test_support
