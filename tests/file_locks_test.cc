// The lock manager and the engine's lock rules between two accounts against
// tolma-server: refusal, the acquire race, an own lock from another client,
// the heartbeat on a fake clock, pushes skipped under another user's lock,
// and the restore of a locked file deleted locally.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/engine_env.h"
#include "support/forwarding_remote.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;

class FileLocks : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    server_put("alice", "Shared/plan.odt", "plan v1");
    share("alice", "Shared", "bob", "lrwd");
    ASSERT_TRUE(bob.engine->refresh_subscriptions());
    ASSERT_TRUE(bob.engine->pull_subscription(bob.engine->subscriptions_snapshot()[0]));
    ASSERT_TRUE(alice.engine->pull_remote(""));
    alice.clock->advance(5s);
    bob.clock->advance(5s);
  }
  std::optional<std::string> server_lock_expiry(const std::string& path) {
    auto l = server->service().meta().lock("alice", path);
    if (!l) return std::nullopt;
    return l->expires_text;
  }
};

TEST_F(FileLocks, AnotherUsersLockRefusesAcquireAndBlocksUploads) {
  ASSERT_TRUE(alice.engine->try_lock_file("Shared/plan.odt"));
  EXPECT_EQ(alice.locks->snapshot_held_by_us().size(), 1u);
  EXPECT_EQ(alice.locks->snapshot_held_by_us()[0].second, 300);
  ASSERT_TRUE(server_lock_expiry("Shared/plan.odt"));

  auto refused = bob.engine->try_lock_file("~alice/Shared/plan.odt");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().holder());
  EXPECT_EQ(refused.error().holder()->owner, "alice");
  EXPECT_EQ(refused.error().display(), "locked by alice");
  EXPECT_EQ(bob.locks->locked_by_other("~alice/Shared/plan.odt")->owner, "alice");

  bob.modify("alice/Shared/plan.odt", "bob's edit");
  EXPECT_EQ(bob.engine->push_local(), 0u);
  EXPECT_EQ(bob.row("~alice/Shared/plan.odt")->state, "local_modified");
  EXPECT_EQ(slurp(on_server("alice", "Shared/plan.odt")), "plan v1");
  EXPECT_EQ(progress::snapshot(bob.progress).status, "🔒 ~alice/Shared/plan.odt locked by alice");

  // Once released, the next check clears the cache and the edit goes up.
  bob.engine->release_file_lock("~alice/Shared/plan.odt");  // holds nothing: no effect
  alice.engine->release_file_lock("Shared/plan.odt");
  EXPECT_FALSE(server_lock_expiry("Shared/plan.odt"));
  ASSERT_TRUE(bob.locks->check_remote("~alice/Shared/plan.odt"));
  EXPECT_FALSE(bob.locks->locked_by_other("~alice/Shared/plan.odt"));
  EXPECT_EQ(bob.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("alice", "Shared/plan.odt")), "bob's edit");
}

TEST_F(FileLocks, LocalDeleteOfALockedFileRestoresItAndShowsThePopup) {
  ASSERT_TRUE(alice.engine->try_lock_file("Shared/plan.odt"));
  bob.remove("alice/Shared/plan.odt");
  EXPECT_EQ(bob.engine->push_local(), 0u);
  EXPECT_TRUE(server_has("alice", "Shared/plan.odt"));
  EXPECT_EQ(slurp(bob.local("alice/Shared/plan.odt")), "plan v1");
  EXPECT_EQ(bob.row("~alice/Shared/plan.odt")->state, "synced");
  EXPECT_FALSE(bob.engine->pause_watcher()->load());
  // The popup runs on its own thread.
  for (int i = 0; i < 500 && bob.runner->calls().empty(); ++i) std::this_thread::sleep_for(2ms);
  const auto calls = bob.runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "osascript");
  ASSERT_EQ(calls[0].args.size(), 2u);
  EXPECT_EQ(calls[0].args[0], "-e");
  EXPECT_NE(calls[0].args[1].find("alice is currently editing \\\"plan.odt\\\".\\n\\nYou can view"), std::string::npos)
      << calls[0].args[1];

  // Without the lock the delete goes through.
  alice.engine->release_file_lock("Shared/plan.odt");
  bob.remove("alice/Shared/plan.odt");
  EXPECT_EQ(bob.engine->push_local(), 1u);
  EXPECT_FALSE(server_has("alice", "Shared/plan.odt"));
}

TEST_F(FileLocks, DeleteIsDeferredWhenTheLockCheckCannotReachTheServer) {
  bob.remove("alice/Shared/plan.odt");
  fault("request", 1, 0, /*drop=*/true);
  EXPECT_EQ(bob.engine->push_local(), 0u);
  EXPECT_EQ(bob.row("~alice/Shared/plan.odt")->state, "local_deleted");
  EXPECT_TRUE(server_has("alice", "Shared/plan.odt"));
  EXPECT_EQ(bob.engine->push_local(), 1u);
}

// Runs `meanwhile` between this client's lock test and its acquire, and
// then lets the acquire fail with `refusal` when one is given.
class RacingRemote final : public ForwardingRemote {
 public:
  RacingRemote(std::shared_ptr<sync::Remote> inner, std::function<void()> meanwhile, std::string refusal = {})
      : ForwardingRemote(std::move(inner)), meanwhile_(std::move(meanwhile)), refusal_(std::move(refusal)) {}
  Result<std::string> file_lock_acquire(std::string_view p, std::string_view e, std::string_view o) override {
    if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    if (!refusal_.empty()) return std::unexpected(IoError::other(refusal_));
    return inner_->file_lock_acquire(p, e, o);
  }

 private:
  std::function<void()> meanwhile_;
  std::string refusal_;
};

TEST_F(FileLocks, AcquireRaceLostNamesTheWinnerOrReportsTheError) {
  // The winner holds the lock by the time the loser asks: LockedBy winner.
  auto loser = make_side("bob", "hunter2", "", {}, [&](auto r) {
    return std::make_shared<RacingRemote>(r, [&] { ASSERT_TRUE(alice.locks->try_acquire("Shared/plan.odt")); });
  });
  auto lost = loser.locks->try_acquire("~alice/Shared/plan.odt");
  ASSERT_FALSE(lost);
  ASSERT_TRUE(lost.error().holder());
  EXPECT_EQ(lost.error().holder()->owner, "alice");
  EXPECT_EQ(loser.locks->locked_by_other("~alice/Shared/plan.odt")->owner, "alice");
  EXPECT_TRUE(loser.locks->snapshot_held_by_us().empty());
  ASSERT_TRUE(alice.locks->release("Shared/plan.odt"));

  // Refused, and the second test finds no holder: the refusal is reported.
  auto refused = make_side("bob", "hunter2", "", {},
                           [&](auto r) { return std::make_shared<RacingRemote>(r, [] {}, "server said no"); });
  auto other = refused.locks->try_acquire("~alice/Shared/plan.odt");
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().holder());
  EXPECT_EQ(other.error().display(), "server said no");
}

TEST_F(FileLocks, OwnLockFromAnotherClientIsAcceptedWithoutAToken) {
  auto laptop = make_side("alice", "secret");
  ASSERT_TRUE(laptop.locks->try_acquire("Shared/plan.odt"));
  ASSERT_TRUE(alice.locks->try_acquire("Shared/plan.odt"));
  EXPECT_TRUE(alice.locks->snapshot_held_by_us().empty());
  // Releasing it here does not touch the other client's lock.
  ASSERT_TRUE(alice.locks->release("Shared/plan.odt"));
  EXPECT_TRUE(server_lock_expiry("Shared/plan.odt"));
  // A server check names alice, which is not "another user".
  auto answer = alice.locks->check_remote("Shared/plan.odt");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->owner, "alice");
  EXPECT_FALSE(alice.locks->locked_by_other("Shared/plan.odt"));
}

// Waits until the heartbeat thread sleeps again after the clock moved.
void advance_and_settle(FakeClock& clock, std::chrono::seconds by) {
  const auto before = clock.sleeps().size();
  clock.advance(by);
  for (int i = 0; i < 2000 && clock.sleeps().size() <= before; ++i) std::this_thread::sleep_for(1ms);
}

TEST_F(FileLocks, HeartbeatRefreshesBeforeTheDeadlineAndDropsALostLock) {
  auto clock = std::make_shared<FakeClock>(/*auto_advance=*/false);
  auto mgr = file_locks::FileLockManager::create(alice.remote, clock);
  ASSERT_TRUE(mgr->try_acquire("Shared/plan.odt"));
  const auto first = server_lock_expiry("Shared/plan.odt");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread beat([&] { mgr->run_heartbeat_loop(stop); });
  for (int i = 0; i < 2000 && clock->sleeps().empty(); ++i) std::this_thread::sleep_for(1ms);

  // 270 s: 30 s remain, more than the margin: no refresh yet.
  for (int i = 0; i < 18; ++i) advance_and_settle(*clock, 15s);
  EXPECT_EQ(server_lock_expiry("Shared/plan.odt"), first);
  EXPECT_EQ(mgr->snapshot_held_by_us()[0].second, 30);
  // 285 s: refreshed, a new deadline 300 s ahead and a new expiry text.
  advance_and_settle(*clock, 15s);
  EXPECT_NE(server_lock_expiry("Shared/plan.odt"), first);
  EXPECT_EQ(server_lock_expiry("Shared/plan.odt"), file_locks::format_local(clock->wall_now() + 300s));
  EXPECT_EQ(mgr->snapshot_held_by_us()[0].second, 300);

  // A failing refresh drops the lock.
  for (int i = 0; i < 18; ++i) advance_and_settle(*clock, 15s);  // 555 s: 30 s left
  fault("request", 1, 500);
  advance_and_settle(*clock, 15s);
  EXPECT_TRUE(mgr->snapshot_held_by_us().empty());

  stop->store(true);
  clock->advance(15s);
  beat.join();
}

TEST_F(FileLocks, ReleaseAllEmptiesHeldEvenWithoutTheServer) {
  ASSERT_TRUE(alice.locks->try_acquire("Shared/plan.odt"));
  server_put("alice", "b.txt", "b");
  ASSERT_TRUE(alice.locks->try_acquire("b.txt"));
  EXPECT_EQ(alice.locks->snapshot_held_by_us().size(), 2u);
  EXPECT_EQ(alice.locks->snapshot_held_by_us()[0].first, "Shared/plan.odt");
  fault("request", 2, 0, /*drop=*/true);
  alice.locks->release_all();
  EXPECT_TRUE(alice.locks->snapshot_held_by_us().empty());
}

TEST_F(FileLocks, LockEventsAndExpiryPruning) {
  using nlohmann::json;
  auto& m = *alice.locks;
  m.ingest_lock_row("a.txt", json::parse(R"([{"owner":"  ", "expires":"x"}, {"owner":" bob ","expires":""}])"));
  EXPECT_EQ(m.locked_by_other("a.txt"), (file_locks::FileLockInfo{"bob", ""}));
  // An event about this user's own lock is recorded too.
  m.ingest_lock_row("own.txt", json::parse(R"([{"owner":"alice","expires":"20000101T000000Z"}])"));
  EXPECT_EQ(m.locked_by_other("own.txt")->owner, "alice");
  m.ingest_lock_row("c.txt", json::parse(R"([{"owner":"carol","expires":12}])"));
  EXPECT_EQ(m.locked_by_other("c.txt"), (file_locks::FileLockInfo{"carol", ""}));
  m.ingest_lock_row("far.txt", json::parse(R"([{"owner":"dave","expires":"99991231T235959Z"}])"));
  // Not an array: ignored; empty array: unlock.
  m.ingest_lock_row("a.txt", json::parse(R"({"owner":"zed"})"));
  EXPECT_EQ(m.locked_by_other("a.txt")->owner, "bob");
  m.ingest_lock_row("c.txt", json::array());
  EXPECT_FALSE(m.locked_by_other("c.txt"));

  const auto snap = m.snapshot_other_held();
  ASSERT_EQ(snap.size(), 2u);  // own.txt expired in 2000
  EXPECT_EQ(snap[0].first, "a.txt");
  EXPECT_EQ(snap[1].first, "far.txt");
  EXPECT_FALSE(m.locked_by_other("own.txt"));
}

TEST_F(FileLocks, WithoutALockManagerTheForwardsAnswerPlainly) {
  auto bare = sync::SyncEngine::create(alice.remote, alice.state, alice.folder, alice.progress, "", {}, alice.clock,
                                       alice.runner);
  auto r = bare->try_lock_file("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "file lock mgr not set");
  bare->release_file_lock("x");
  EXPECT_EQ(bare->accept_invite("1").error().message, "invite scanner not initialized");
  EXPECT_EQ(bare->dismiss_invite("1").error().message, "invite scanner not initialized");
  EXPECT_TRUE(bare->pending_invites().empty());
}

}  // namespace
}  // namespace pelm::test_support
