// Pull against tolma-server: downloads, updates, skip rules, removals and
// their guard, excluded folders, unsafe names, the Base64 check and the
// content guard that keeps unsynced local files.
#include <algorithm>

#include <gtest/gtest.h>

#include "support/engine_env.h"
#include "sync/hash.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;

using SyncPull = EngineEnv;

TEST_F(SyncPull, BringsFilesAndFoldersAndSkipsReservedNames) {
  server_put("alice", "top.txt", "top");
  server_put("alice", "Docs/a.txt", "alpha");
  server_put("alice", "Docs/Sub/b.txt", "beta");
  fs::create_directories(on_server("alice", "Empty"));
  server_put("alice", "Docs/~$a.docx", "owner file");
  server_put("alice", "Docs/x.tmp", "temp");
  server_put("alice", "private/kelpo-albums/a.json", "{}");
  server_put("alice", "private/logs", "log");
  server_put("alice", "private/index", "idx");
  server_put("alice", "private/keep.txt", "kept");
  server_put("alice", "Other/logs", "synced elsewhere");
  server_put("alice", "not uploaded/x.txt", "never");

  auto n = alice.engine->pull_remote("");
  ASSERT_TRUE(n) << n.error().message;
  // Five files are written: top.txt, Docs/a.txt, Docs/Sub/b.txt, private/keep.txt and Other/logs.
  // The Empty folder is created but not counted. Other/logs is kept, which shows the "logs" skip
  // applies only under private.
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(slurp(alice.local("top.txt")), "top");
  EXPECT_EQ(slurp(alice.local("Docs/a.txt")), "alpha");
  EXPECT_EQ(slurp(alice.local("Docs/Sub/b.txt")), "beta");
  EXPECT_EQ(slurp(alice.local("private/keep.txt")), "kept");
  EXPECT_EQ(slurp(alice.local("Other/logs")), "synced elsewhere");
  EXPECT_TRUE(fs::is_directory(alice.local("Empty")));
  for (auto skipped : {"Docs/~$a.docx", "Docs/x.tmp", "private/kelpo-albums", "private/logs", "private/index",
                       "not uploaded/x.txt"}) {
    EXPECT_FALSE(fs::exists(alice.local(skipped))) << skipped;
    EXPECT_FALSE(alice.row(skipped)) << skipped;
  }
  // A downloaded file gets a synced row whose hash is that of the written bytes and whose modified
  // stamp is non-empty; later pulls compare against that stamp.
  const auto row = alice.row("Docs/a.txt");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "synced");
  EXPECT_EQ(row->hash, sync::hash_bytes("alpha"));
  EXPECT_TRUE(row->modified && !row->modified->empty());
  // Nothing left behind by the streamed downloads.
  for (auto& e : fs::recursive_directory_iterator(alice.folder))
    EXPECT_FALSE(e.path().filename().string().starts_with(common::kTempPrefix)) << e.path();

  // Unchanged: nothing to do.
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 0u);
}

TEST_F(SyncPull, ChangedServerStampDownloadsAndNullStampIsAdopted) {
  server_put("alice", "a.txt", "one");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  // The pause gives the second write a later modification time than the first. Change is detected
  // by stamp, so an equal stamp would not download.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_put("alice", "a.txt", "two");
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 1u);
  EXPECT_EQ(slurp(alice.local("a.txt")), "two");
  // A file moved over it on the server keeps its own older stamp: any
  // other stamp is a change.
  server_put("alice", "a.txt", "moved over");
  // The stamp is moved one hour back, older than the stored one. It is still downloaded, because
  // any stamp that differs counts.
  fs::last_write_time(on_server("alice", "a.txt"), fs::last_write_time(on_server("alice", "a.txt")) - 1h);
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 1u);
  EXPECT_EQ(slurp(alice.local("a.txt")), "moved over");

  // A synced row without a stamp (after an upload) takes the server's stamp
  // without downloading: the local content stays.
  auto row = *alice.row("a.txt");
  // A stampless synced row, the shape a row has after an upload. The pull returns 0, keeps "local"
  // on disk and only fills in the stamp.
  alice.state->upsert("a.txt", false, row.size, std::nullopt, "synced");
  spit(alice.local("a.txt"), "local");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_put("alice", "a.txt", "three");
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 0u);
  EXPECT_EQ(slurp(alice.local("a.txt")), "local");
  EXPECT_TRUE(alice.row("a.txt")->modified);

  // A row with a pending local change is left alone.
  alice.state->set_state("a.txt", "local_modified");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_put("alice", "a.txt", "four");
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 0u);
  EXPECT_EQ(slurp(alice.local("a.txt")), "local");
}

TEST_F(SyncPull, ServerDeletionsAndTheMassDeletionGuard) {
  // known: rows of the folder (one of them, "stay", always stays listed so
  // the listing is never empty); missing: files deleted on the server.
  struct Case {
    int known, missing;
    bool removed;
  };
  // Each case is {known, missing, removed}. 3 of 7, 3 of 6 and 5 of 10 missing leave the files in
  // place, while 4 of 10, 4 of 5 and 2 of 3 remove them.
  const Case cases[] = {{7, 3, false}, {6, 3, false}, {10, 4, true}, {10, 5, false}, {5, 4, true}, {3, 2, true}};
  for (const auto& c : cases) {
    // Each case has its own folder, named from its numbers such as "d10_4", so rows from earlier
    // cases do not affect later ones.
    const std::string dir = "d" + std::to_string(c.known) + "_" + std::to_string(c.missing);
    // The loop makes known minus one numbered files and "stay" makes the last. For known 10 that
    // is f0 to f8 plus stay, and missing removes f0 up to f(missing-1).
    for (int i = 0; i + 1 < c.known; ++i) server_put("alice", dir + "/f" + std::to_string(i), "x");
    server_put("alice", dir + "/stay", "s");
    ASSERT_TRUE(alice.engine->pull_remote(""));
    for (int i = 0; i < c.missing; ++i) fs::remove(on_server("alice", dir + "/f" + std::to_string(i)));
    // The second pull is limited to the case's folder, so only that listing is judged.
    ASSERT_TRUE(alice.engine->pull_remote(dir));
    for (int i = 0; i < c.missing; ++i) {
      const std::string rel = dir + "/f" + std::to_string(i);
      EXPECT_EQ(!fs::exists(alice.local(rel)), c.removed) << rel;
      EXPECT_EQ(!alice.row(rel), c.removed) << rel;
    }
    EXPECT_TRUE(fs::exists(alice.local(dir + "/stay")));
  }
}

TEST_F(SyncPull, EmptyListingRemovesNothingAndLocalChangesSurvive) {
  server_put("alice", "D/a.txt", "a");
  server_put("alice", "D/b.txt", "b");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  // Marking b local_modified makes it a pending local change when its server copy disappears.
  alice.state->set_state("D/b.txt", "local_modified");
  fs::remove(on_server("alice", "D/a.txt"));
  fs::remove(on_server("alice", "D/b.txt"));
  // The listing of D is empty: nothing is removed.
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_TRUE(fs::exists(alice.local("D/a.txt")));
  // Adding c makes D's listing non-empty again, so the next pull removes a.txt and its row.
  server_put("alice", "D/c.txt", "c");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_FALSE(fs::exists(alice.local("D/a.txt")));
  EXPECT_FALSE(alice.row("D/a.txt"));
  // The pending local change is neither removed nor counted as missing.
  EXPECT_TRUE(fs::exists(alice.local("D/b.txt")));
  EXPECT_EQ(alice.row("D/b.txt")->state, "local_modified");
}

TEST_F(SyncPull, FolderDeletedOnServerGoesWithItsRows) {
  // The three files left in A keep A's listing non-empty after A/x goes, so the folder's removal
  // is applied.
  for (auto f : {"A/x/1.txt", "A/x/2.txt", "A/keep.txt", "A/k2.txt", "A/k3.txt"}) server_put("alice", f, "v");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  fs::remove_all(on_server("alice", "A/x"));
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_FALSE(fs::exists(alice.local("A/x")));
  EXPECT_FALSE(alice.row("A/x"));
  EXPECT_FALSE(alice.row("A/x/1.txt"));
  EXPECT_TRUE(fs::exists(alice.local("A/keep.txt")));
}

TEST_F(SyncPull, ExcludedFoldersAreRemovedLocallyAndKeptOnServer) {
  server_put("alice", "Big/Media/v.bin", "video");
  server_put("alice", "Big/small.txt", "s");
  server_put("alice", "Docs/a.txt", "a");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  ASSERT_TRUE(fs::exists(alice.local("Big/Media/v.bin")));

  auto excluded = make_side("alice", "secret", "", {"\\Big\\Media/"});
  // Same folder and store as before: copy the first side's state over.
  excluded.engine = sync::SyncEngine::create(excluded.remote, alice.state, alice.folder, alice.progress, "",
                                             {"\\Big\\Media/"}, alice.clock, alice.runner);
  EXPECT_TRUE(excluded.engine->excluded().contains("Big/Media"));
  ASSERT_TRUE(excluded.engine->pull_remote(""));
  EXPECT_FALSE(fs::exists(alice.local("Big/Media")));
  EXPECT_FALSE(alice.row("Big/Media"));
  EXPECT_FALSE(alice.row("Big/Media/v.bin"));
  // Exclusion only removes the local copy and its rows; the server's file stays.
  EXPECT_TRUE(server_has("alice", "Big/Media/v.bin"));
  EXPECT_TRUE(fs::exists(alice.local("Big/small.txt")));
  // Never recursed into: still absent after another pull.
  ASSERT_TRUE(excluded.engine->pull_remote(""));
  EXPECT_FALSE(fs::exists(alice.local("Big/Media")));
}

TEST_F(SyncPull, RemoteRootMapsToTheSyncFolder) {
  server_put("alice", "Work/a.txt", "a");
  server_put("alice", "Workshop/b.txt", "b");
  // The root "/Work/" is stored as "Work". Workshop shares that prefix but is not inside the root,
  // so it is not pulled.
  auto side = make_side("alice", "secret", "/Work/");
  EXPECT_EQ(side.engine->remote_root(), "Work");
  ASSERT_TRUE(side.engine->pull_remote(side.engine->remote_root()));
  EXPECT_EQ(slurp(side.local("a.txt")), "a");
  EXPECT_FALSE(fs::exists(side.local("Workshop")));
  EXPECT_EQ(side.engine->pelm_to_local("Work"), side.folder);
  // A path outside the root maps under the sync folder unchanged.
  EXPECT_EQ(side.engine->pelm_to_local("Workshop/b.txt"), side.folder / "Workshop/b.txt");
}

TEST_F(SyncPull, UnsafeNamesFromTheServerNeverReachTheDisk) {
  server_put("alice", "ok.txt", "fine");
  server_put("alice", "back\\slash.txt", "bad");
  server_put("alice", "D/evil\\..\\..\\x", "bad");
  // The server does list such names.
  const auto listing = alice.remote->file_list("");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(std::ranges::any_of(*listing, [](const auto& e) { return e.name == "back\\slash.txt"; }));
  auto n = alice.engine->pull_remote("");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(slurp(alice.local("ok.txt")), "fine");
  EXPECT_FALSE(fs::exists(alice.local("back\\slash.txt")));
  EXPECT_FALSE(alice.row("back\\slash.txt"));
  EXPECT_FALSE(fs::exists(alice.local("D/evil\\..\\..\\x")));
  // Nothing may be written into the fixture's temp dir outside the sync folder.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST_F(SyncPull, Base64ContainersAreDecodedOthersWrittenAsSent) {
  // "%PDF-1.4 x" and a ZIP header, Base64-encoded.
  server_put("alice", "doc.pdf", "JVBERi0xLjQgeA==");
  server_put("alice", "arch.zip", "UEsDBAoAAAAAAA==");
  // One padding character short of the doc.pdf body; it is written to disk as it came.
  server_put("alice", "notpdf.pdf", "JVBERi0xLjQgeA=");  // not canonical
  server_put("alice", "encoded.txt", "JVBERi0xLjQgeA==");  // a text file keeps its text
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("doc.pdf")), "%PDF-1.4 x");
  // The row's hash is of the decoded bytes on disk, not of the Base64 text the server holds.
  EXPECT_EQ(alice.row("doc.pdf")->hash, sync::hash_bytes("%PDF-1.4 x"));
  // The explicit length 10 is needed because the content holds NUL bytes, and the one-argument
  // string constructor would stop at the first one.
  EXPECT_EQ(slurp(alice.local("arch.zip")), std::string("PK\x03\x04\x0a\0\0\0\0\0", 10));
  EXPECT_EQ(slurp(alice.local("notpdf.pdf")), "JVBERi0xLjQgeA=");
  EXPECT_EQ(slurp(alice.local("encoded.txt")), "JVBERi0xLjQgeA==");
}

TEST_F(SyncPull, UnsyncedLocalContentIsKeptInNotUploaded) {
  // The first sync into a folder that already holds a different file, and
  // one that already holds the same content.
  spit(alice.local("Docs/a.txt"), "my draft");
  spit(alice.local("Docs/same.txt"), "same");
  server_put("alice", "Docs/a.txt", "server");
  server_put("alice", "Docs/same.txt", "same");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("Docs/a.txt")), "server");
  EXPECT_EQ(slurp(alice.local("not uploaded/a.txt")), "my draft");
  EXPECT_FALSE(fs::exists(alice.local("not uploaded/same.txt")));

  // An edit the watcher missed, then a server change and a server deletion.
  spit(alice.local("Docs/a.txt"), "edit 2");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server_put("alice", "Docs/a.txt", "server 2");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("Docs/a.txt")), "server 2");
  // "not uploaded/a.txt" is already taken, so the second kept copy gets " (1)" before its
  // extension.
  EXPECT_EQ(slurp(alice.local("not uploaded/a (1).txt")), "edit 2");
  EXPECT_EQ(slurp(alice.local("not uploaded/a.txt")), "my draft");

  // The server deletes a file that holds an unsynced edit: the local file goes, its content is
  // kept in "not uploaded", and the status names the path after "✗".
  spit(alice.local("Docs/same.txt"), "edited before deletion");
  fs::remove(on_server("alice", "Docs/same.txt"));
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_FALSE(fs::exists(alice.local("Docs/same.txt")));
  EXPECT_EQ(slurp(alice.local("not uploaded/same.txt")), "edited before deletion");
  const auto status = progress::snapshot(alice.progress).status;
  EXPECT_NE(status.find("✗ Docs/same.txt"), std::string::npos) << status;
}

TEST_F(SyncPull, ALocalFolderInTheWayOfAServerFileIsNeverReplaced) {
  spit(alice.local("clash/inside.txt"), "mine");
  server_put("alice", "clash", "a server file with the folder's name");
  // The pull fails with a message containing "not replaced" and leaves the folder and its contents
  // as they were.
  auto r = alice.engine->pull_remote("");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not replaced"), std::string::npos);
  EXPECT_EQ(slurp(alice.local("clash/inside.txt")), "mine");
}

TEST_F(SyncPull, WatcherEventsOfADownloadAreIgnoredForFiveSeconds) {
  server_put("alice", "a.txt", "a");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  // Four seconds after the download the events are ignored and the row stays synced. At five
  // seconds the window has closed, so the next create makes the row local_new.
  alice.clock->advance(std::chrono::seconds(4));
  alice.engine->on_local_modified("a.txt");
  alice.engine->on_local_created("a.txt");
  EXPECT_EQ(alice.row("a.txt")->state, "synced");
  EXPECT_TRUE(alice.engine->was_recently_downloaded("a.txt"));
  alice.clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(alice.engine->was_recently_downloaded("a.txt"));
  alice.engine->on_local_created("a.txt");
  EXPECT_EQ(alice.row("a.txt")->state, "local_new");
}

TEST_F(SyncPull, DownloadErrorEndsThePullAndTheNextPullRetries) {
  server_put("alice", "a.txt", "a");
  // The queued fault makes the download answer 503, which reaches the caller as ConnectionReset.
  // No file is written and no row is recorded, so the next pull downloads it.
  fault("download", 1, 503);
  auto r = alice.engine->pull_remote("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::ConnectionReset);
  EXPECT_FALSE(fs::exists(alice.local("a.txt")));
  EXPECT_FALSE(alice.row("a.txt"));
  // The next pull tries again.
  EXPECT_EQ(alice.engine->pull_remote("").value_or(99), 1u);
  EXPECT_EQ(slurp(alice.local("a.txt")), "a");
  // A file missing locally while its row says synced comes back with the
  // start phase's repair download.
  fs::remove(alice.local("a.txt"));
  // The stop flag is already set, so run returns after its start phase. That phase's repair
  // download restores the file whose row still says synced.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  alice.engine->run(stop);
  EXPECT_EQ(slurp(alice.local("a.txt")), "a");
}

}  // namespace
}  // namespace pelm::test_support
