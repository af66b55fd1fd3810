// Subscriptions of a second account against tolma-server: folder and file
// subscriptions, read-write and read-only rights, access-refused marking.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/engine_env.h"
#include "support/forwarding_remote.h"

namespace pelm::test_support {
namespace {

using SyncSubscriptions = EngineEnv;

// tolma-server answers the listing of a file path with an error, while the
// groupware server lists the file itself under its full path. This wrapper
// gives that answer from the parent folder's listing, so the file
// subscription path of the engine can run end to end.
class FileListing final : public ForwardingRemote {
 public:
  using ForwardingRemote::ForwardingRemote;
  Result<std::vector<sync::FileEntry>> file_list(std::string_view dir) override {
    auto direct = inner_->file_list(dir);
    const auto slash = dir.rfind('/');
    if (direct || !dir.starts_with('~') || slash == std::string_view::npos) return direct;
    auto parent = inner_->file_list(dir.substr(0, slash));
    if (!parent) return direct;
    for (auto e : *parent)
      if (!e.is_dir && e.name == dir.substr(slash + 1)) {
        e.name = std::string(dir);
        return std::vector<sync::FileEntry>{e};
      }
    return direct;
  }
};

TEST_F(SyncSubscriptions, ReadWriteFolderSyncsBothWays) {
  server_put("alice", "Shared/x.txt", "from alice");
  share("alice", "Shared", "bob", "lrwd");
  ASSERT_TRUE(bob.engine->refresh_subscriptions());
  const auto subs = bob.engine->subscriptions_snapshot();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0], (sync::SubscribedFolder{"~alice/Shared", "alice/Shared", false, false}));
  EXPECT_TRUE(fs::is_directory(bob.local("alice/Shared")));

  ASSERT_TRUE(bob.engine->pull_subscription(subs[0]));
  EXPECT_EQ(slurp(bob.local("alice/Shared/x.txt")), "from alice");
  EXPECT_EQ(bob.row("~alice/Shared/x.txt")->state, "synced");

  bob.clock->advance(std::chrono::seconds(5));
  bob.modify("alice/Shared/x.txt", "edited by bob");
  bob.create("alice/Shared/new.txt", "bob's file");
  // Outside the subscribed folder, inside the owner folder: local only.
  bob.create("alice/stray.txt", "stray");
  EXPECT_FALSE(bob.row("~alice/stray.txt"));
  EXPECT_FALSE(bob.row("alice/stray.txt"));
  EXPECT_EQ(bob.engine->push_local(), 2u);
  EXPECT_EQ(slurp(on_server("alice", "Shared/x.txt")), "edited by bob");
  EXPECT_EQ(slurp(on_server("alice", "Shared/new.txt")), "bob's file");
  EXPECT_FALSE(server_has("alice", "stray.txt"));

  bob.remove("alice/Shared/new.txt");
  EXPECT_EQ(bob.engine->push_local(), 1u);
  EXPECT_FALSE(server_has("alice", "Shared/new.txt"));

  // Alice's own pull sees bob's edit.
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("Shared/x.txt")), "edited by bob");
  // Bob's own storage pull never walks into other users' storage.
  ASSERT_TRUE(bob.engine->pull_remote(""));
  EXPECT_FALSE(bob.row("~alice"));
}

TEST_F(SyncSubscriptions, ReadOnlyFolderNeverPushes) {
  server_put("alice", "Pub/x.txt", "original");
  share("alice", "Pub", "bob", "lr");
  ASSERT_TRUE(bob.engine->refresh_subscriptions());
  const auto subs = bob.engine->subscriptions_snapshot();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].read_only);
  EXPECT_TRUE(bob.engine->is_read_only("~alice/Pub/x.txt"));
  EXPECT_FALSE(bob.engine->is_read_only("~alice/Pubx"));
  EXPECT_FALSE(bob.engine->is_read_only("Pub/x.txt"));
  ASSERT_TRUE(bob.engine->pull_subscription(subs[0]));

  bob.clock->advance(std::chrono::seconds(5));
  bob.create("alice/Pub/mine.txt", "mine");
  bob.modify("alice/Pub/x.txt", "local edit");
  EXPECT_EQ(bob.engine->push_local(), 0u);
  EXPECT_FALSE(server_has("alice", "Pub/mine.txt"));
  EXPECT_EQ(slurp(on_server("alice", "Pub/x.txt")), "original");
  EXPECT_FALSE(bob.row("~alice/Pub/mine.txt"));
  EXPECT_EQ(slurp(bob.local("alice/Pub/mine.txt")), "mine");
  EXPECT_EQ(bob.row("~alice/Pub/x.txt")->state, "synced");
  EXPECT_EQ(slurp(bob.local("alice/Pub/x.txt")), "local edit");

  bob.remove("alice/Pub/x.txt");
  EXPECT_EQ(bob.engine->push_local(), 0u);
  EXPECT_TRUE(server_has("alice", "Pub/x.txt"));
  EXPECT_EQ(bob.row("~alice/Pub/x.txt")->state, "synced");
}

TEST_F(SyncSubscriptions, RefusedWriteMarksTheSubscriptionReadOnlyAndKeepsTheContent) {
  server_put("alice", "Team/x.txt", "v1");
  share("alice", "Team", "bob", "lrwd");
  ASSERT_TRUE(bob.engine->refresh_subscriptions());
  ASSERT_TRUE(bob.engine->pull_subscription(bob.engine->subscriptions_snapshot()[0]));
  // Alice takes the write right away after bob's engine read it.
  ASSERT_TRUE(server->service().grant("alice", "Team", "bob", "lr"));
  bob.clock->advance(std::chrono::seconds(5));
  bob.create("alice/Team/new.txt", "new work");
  bob.modify("alice/Team/x.txt", "edited work");
  EXPECT_EQ(bob.engine->push_local(), 0u);
  EXPECT_TRUE(bob.engine->is_read_only("~alice/Team"));
  EXPECT_FALSE(server_has("alice", "Team/new.txt"));
  EXPECT_EQ(slurp(on_server("alice", "Team/x.txt")), "v1");
  // Nothing the user wrote is lost: both are kept aside.
  EXPECT_EQ(slurp(bob.local("not uploaded/new.txt")), "new work");
  EXPECT_FALSE(bob.row("~alice/Team/new.txt"));
  // x.txt came after the mark: skipped as read-only, its edit still local.
  EXPECT_EQ(bob.row("~alice/Team/x.txt")->state, "synced");
  EXPECT_EQ(slurp(bob.local("alice/Team/x.txt")), "edited work");
  // The row lost its stamp with the edit, so the next pull only adopts the
  // server's stamp; the server change after that is downloaded, and the
  // edit is kept aside instead of being overwritten.
  const auto sub = bob.engine->subscriptions_snapshot()[0];
  ASSERT_TRUE(bob.engine->pull_subscription(sub));
  EXPECT_EQ(slurp(bob.local("alice/Team/x.txt")), "edited work");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_put("alice", "Team/x.txt", "v2");
  ASSERT_TRUE(bob.engine->pull_subscription(sub));
  EXPECT_EQ(slurp(bob.local("alice/Team/x.txt")), "v2");
  EXPECT_EQ(slurp(bob.local("not uploaded/x.txt")), "edited work");

  // The mark survives refreshes while the subscription exists, even when
  // the rights would now allow writing.
  ASSERT_TRUE(server->service().grant("alice", "Team", "bob", "lrwd"));
  ASSERT_TRUE(bob.engine->refresh_subscriptions());
  EXPECT_TRUE(bob.engine->subscriptions_snapshot()[0].read_only);
}

TEST_F(SyncSubscriptions, FileSubscriptionAndWholeStorageSubscription) {
  server_put("alice", "Reports/q1.txt", "q1");
  server_put("alice", "top.txt", "top");
  share("alice", "Reports", "bob", "lr", /*subscribe=*/false);
  bob = make_side("bob", "hunter2", "", {}, [](auto r) { return std::make_shared<FileListing>(r); });
  ASSERT_TRUE(server->service().subscribe("bob", "~alice/Reports/q1.txt"));
  ASSERT_TRUE(bob.engine->refresh_subscriptions());
  auto subs = bob.engine->subscriptions_snapshot();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].is_file);
  EXPECT_EQ(subs[0].local, "alice/Reports/q1.txt");
  EXPECT_EQ(bob.engine->pull_subscription(subs[0]).value_or(99), 1u);
  EXPECT_EQ(slurp(bob.local("alice/Reports/q1.txt")), "q1");
  EXPECT_EQ(bob.engine->pull_subscription(subs[0]).value_or(99), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_put("alice", "Reports/q1.txt", "q1 revised");
  EXPECT_EQ(bob.engine->pull_subscription(subs[0]).value_or(99), 1u);
  EXPECT_EQ(slurp(bob.local("alice/Reports/q1.txt")), "q1 revised");
  // Unlike a folder, a NULL stamp downloads again.
  bob.state->upsert("~alice/Reports/q1.txt", false, 1, std::nullopt, "synced");
  EXPECT_EQ(bob.engine->pull_subscription(subs[0]).value_or(99), 1u);

  // A subscription to another user's whole storage lands in "Files".
  share("alice", "", "bob", "lr", /*subscribe=*/false);
  ASSERT_TRUE(server->service().subscribe("bob", "~alice"));
  ASSERT_TRUE(bob.engine->refresh_subscriptions());
  subs = bob.engine->subscriptions_snapshot();
  ASSERT_EQ(subs.size(), 2u);
  const auto whole = std::ranges::find(subs, std::string("~alice"), &sync::SubscribedFolder::remote);
  ASSERT_NE(whole, subs.end());
  EXPECT_EQ(whole->local, "alice/Files");
  EXPECT_FALSE(whole->is_file);
  ASSERT_TRUE(bob.engine->pull_subscription(*whole));
  EXPECT_EQ(slurp(bob.local("alice/Files/top.txt")), "top");
}

TEST_F(SyncSubscriptions, RunPullsSubscriptionsAtStart) {
  server_put("alice", "Shared/x.txt", "x");
  server_put("bob", "own.txt", "own");
  share("alice", "Shared", "bob", "lrwd");
  auto stop = std::make_shared<std::atomic<bool>>(true);
  bob.engine->run(stop);
  EXPECT_EQ(slurp(bob.local("alice/Shared/x.txt")), "x");
  EXPECT_EQ(slurp(bob.local("own.txt")), "own");
  const auto p = progress::snapshot(bob.progress);
  EXPECT_EQ(p.status, "✓ 2 files synced");
  EXPECT_NE(p.storage[0], 0u);
}

}  // namespace
}  // namespace pelm::test_support
