// Push and local events against tolma-server: uploads, folder creation,
// deletions both ways, refused uploads and "not uploaded", deferred rows on
// dropped connections.
#include <gtest/gtest.h>

#include "support/engine_env.h"
#include "sync/hash.h"

namespace pelm::test_support {
namespace {

class SyncPush : public EngineEnv {
 protected:
  void adjust(tolma_server::ServerOptions& opt) override { opt.max_upload = 1000; }
};

TEST_F(SyncPush, NewFilesAndFoldersReachTheServerAndComeBackAsSynced) {
  fs::create_directories(alice.local("Docs/Deep"));
  alice.engine->on_local_created("Docs");
  alice.engine->on_local_created("Docs/Deep");
  alice.create("Docs/Deep/a.txt", "alpha");
  alice.create("top.txt", "top");
  EXPECT_EQ(alice.row("Docs/Deep/a.txt")->state, "local_new");
  EXPECT_EQ(alice.row("Docs")->is_dir, true);

  EXPECT_EQ(alice.engine->push_local(), 2u);
  EXPECT_EQ(slurp(on_server("alice", "Docs/Deep/a.txt")), "alpha");
  EXPECT_EQ(slurp(on_server("alice", "top.txt")), "top");
  const auto row = alice.row("Docs/Deep/a.txt");
  EXPECT_EQ(row->state, "synced");
  EXPECT_EQ(row->hash, sync::hash_bytes("alpha"));
  // The stamp the server gave the upload is read back at once.
  EXPECT_TRUE(row->modified);
  EXPECT_EQ(alice.state->get_base("Docs/Deep/a.txt")->synced_stamp, row->modified);
  // The next pull downloads nothing.
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 0u);
  EXPECT_EQ(alice.engine->push_local(), 0u);
}

// The watcher reports only files: a file saved into new folders brings its
// folders along, and a shared folder's own root is never created again.
TEST_F(SyncPush, AFileInNewFoldersCreatesThemFirst) {
  alice.create("New/Deeper/a.txt", "alpha");
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("alice", "New/Deeper/a.txt")), "alpha");
  EXPECT_FALSE(fs::exists(alice.local("not uploaded")));

  server_put("bob", "Team/readme.txt", "hi");
  share("bob", "Team", "alice", "lrwdi");
  ASSERT_TRUE(alice.engine->refresh_subscriptions());
  const auto subs = alice.engine->subscriptions_snapshot();
  ASSERT_EQ(subs.size(), 1u);
  ASSERT_TRUE(alice.engine->pull_subscription(subs[0]));
  alice.create(subs[0].local + "/Sub/b.txt", "beta");
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("bob", "Team/Sub/b.txt")), "beta");
  EXPECT_FALSE(server_has("alice", "bob"));  // nothing created above the shared folder
  EXPECT_FALSE(fs::exists(alice.local("not uploaded")));
}

TEST_F(SyncPush, ModifiedFilesArePushedOnlyWhenTheContentChanged) {
  server_put("alice", "a.txt", "one");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  alice.clock->advance(std::chrono::seconds(5));
  // Same content: nothing.
  alice.engine->on_local_modified("a.txt");
  EXPECT_EQ(alice.row("a.txt")->state, "synced");
  alice.modify("a.txt", "two");
  EXPECT_EQ(alice.row("a.txt")->state, "local_modified");
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("alice", "a.txt")), "two");
  EXPECT_EQ(alice.row("a.txt")->hash, sync::hash_bytes("two"));

  // A row without a hash takes the current content as its reference.
  alice.state->upsert("b.txt", false, 1, "s", "synced");
  spit(alice.local("b.txt"), "b");
  alice.engine->on_local_modified("b.txt");
  EXPECT_EQ(alice.row("b.txt")->state, "synced");
  EXPECT_EQ(alice.row("b.txt")->hash, sync::hash_bytes("b"));
}

TEST_F(SyncPush, LocalDeletionsRemoveServerItems) {
  server_put("alice", "D/a.txt", "a");
  server_put("alice", "D/Sub/b.txt", "b");
  server_put("alice", "c.txt", "c");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  alice.remove("c.txt");
  alice.remove("D");
  EXPECT_EQ(alice.row("c.txt")->state, "local_deleted");
  EXPECT_EQ(alice.engine->push_local(), 2u);
  EXPECT_FALSE(server_has("alice", "c.txt"));
  EXPECT_FALSE(server_has("alice", "D"));
  EXPECT_FALSE(alice.row("c.txt"));
  EXPECT_FALSE(alice.row("D/Sub/b.txt"));
}

TEST_F(SyncPush, DeletionEventsForItemsThatAreBackChangeNothingOnTheServer) {
  server_put("alice", "a.txt", "a");
  server_put("alice", "b.txt", "b");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  alice.clock->advance(std::chrono::seconds(5));
  // A late deletion event for a file that exists.
  alice.engine->on_local_deleted("a.txt");
  EXPECT_EQ(alice.row("a.txt")->state, "synced");
  // Deleted, then restored by the user before the push: pushed as an edit.
  alice.remove("b.txt");
  alice.modify("b.txt", "b restored");
  EXPECT_EQ(alice.row("b.txt")->state, "local_modified");
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("alice", "b.txt")), "b restored");
  EXPECT_TRUE(server_has("alice", "a.txt"));
}

TEST_F(SyncPush, CreatedAndDeletedBeforeThePushCountsAsDeleted) {
  alice.create("brief.txt", "x");
  alice.remove("brief.txt");
  EXPECT_EQ(alice.row("brief.txt")->state, "local_deleted");
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_FALSE(alice.row("brief.txt"));
}

TEST_F(SyncPush, RefusedUploadGoesToNotUploadedAndTheServerVersionComesBack) {
  server_put("alice", "D/big.bin", "small on the server");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  spit(alice.local("not uploaded/big.bin"), "an older refused file");
  alice.clock->advance(std::chrono::seconds(5));
  alice.modify("D/big.bin", std::string(2000, 'x'));  // above the server's limit
  alice.create("D/new.bin", std::string(2000, 'y'));
  EXPECT_EQ(alice.engine->push_local(), 0u);
  // Nothing is overwritten in "not uploaded": the taken name gets a number.
  EXPECT_EQ(slurp(alice.local("not uploaded/big.bin")), "an older refused file");
  EXPECT_EQ(slurp(alice.local("not uploaded/big (1).bin")), std::string(2000, 'x'));
  EXPECT_EQ(slurp(alice.local("not uploaded/new.bin")), std::string(2000, 'y'));
  EXPECT_FALSE(alice.row("D/big.bin"));
  EXPECT_FALSE(alice.row("D/new.bin"));
  EXPECT_NE(progress::snapshot(alice.progress).status.find("✗ D/big.bin"), std::string::npos);
  // The next pull puts the server version back in place.
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("D/big.bin")), "small on the server");
  EXPECT_FALSE(fs::exists(alice.local("D/new.bin")));
  // Events inside "not uploaded" never become rows.
  alice.engine->on_local_created("not uploaded/new.bin");
  EXPECT_FALSE(alice.row("not uploaded/new.bin"));
}

TEST_F(SyncPush, DroppedConnectionsLeaveEveryRowForTheNextPush) {
  server_put("alice", "old.txt", "old");
  server_put("alice", "edit.txt", "v1");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  alice.clock->advance(std::chrono::seconds(5));
  alice.create("new.txt", "new");
  alice.modify("edit.txt", "v2");
  alice.remove("old.txt");
  // The two uploads meet a failing gateway, the lock check before the
  // delete a dropped connection.
  fault("upload", 2, 502);
  fault("request", 1, 0, /*drop=*/true);
  EXPECT_EQ(alice.engine->push_local(), 0u);
  ASSERT_TRUE(alice.row("new.txt") && alice.row("edit.txt") && alice.row("old.txt"));
  EXPECT_EQ(alice.row("new.txt")->state, "local_new");
  EXPECT_EQ(alice.row("edit.txt")->state, "local_modified");
  EXPECT_EQ(alice.row("old.txt")->state, "local_deleted");
  EXPECT_TRUE(fs::exists(alice.local("new.txt")));
  EXPECT_FALSE(fs::exists(alice.local("not uploaded")));
  EXPECT_TRUE(server_has("alice", "old.txt"));
  // Once the server answers again, everything goes through (a connection
  // broken by the drop may still defer one row to the next push).
  std::uint64_t pushed = 0;
  for (int i = 0; i < 3 && pushed < 3; ++i) pushed += alice.engine->push_local();
  EXPECT_EQ(pushed, 3u);
  EXPECT_EQ(slurp(on_server("alice", "new.txt")), "new");
  EXPECT_EQ(slurp(on_server("alice", "edit.txt")), "v2");
  EXPECT_FALSE(server_has("alice", "old.txt"));
}

TEST_F(SyncPush, TemporaryRowsAreDroppedWithoutUpload) {
  alice.state->upsert("~$x.docx", false, 1, std::nullopt, "local_new");
  alice.state->upsert("y.tmp", false, 1, std::nullopt, "local_modified");
  spit(alice.local("~$x.docx"), "x");
  EXPECT_EQ(alice.engine->push_local(), 0u);
  EXPECT_FALSE(alice.row("~$x.docx"));
  EXPECT_FALSE(alice.row("y.tmp"));
  EXPECT_FALSE(server_has("alice", "~$x.docx"));
}

}  // namespace
}  // namespace pelm::test_support
