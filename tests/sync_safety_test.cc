// Nothing the user wrote is lost by the sync itself: pulls keep unsynced
// local content, pushes never overwrite or delete a server file someone else
// changed since this client last synced it, changes made while the program
// was stopped are found by the scan, and a vanished sync folder stops every
// deletion and download until it is back.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>
#include <mutex>

#include "platform/status_item.h"
#include "support/engine_env.h"
#include "tray/tray.h"
#include "support/forwarding_remote.h"
#include "sync/hash.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;

// Counts the listings per folder; can run a hook right after each upload.
class ListingCounter final : public ForwardingRemote {
 public:
  using ForwardingRemote::ForwardingRemote;
  Result<std::vector<sync::FileEntry>> file_list(std::string_view dir) override {
    {
      std::lock_guard lock(mu_);
      ++lists_[std::string(dir)];
    }
    return inner_->file_list(dir);
  }
  Result<sync::UploadReport> upload(std::string_view p, const std::filesystem::path& f) override {
    auto r = inner_->upload(p, f);
    if (after_upload) after_upload(p);
    return r;
  }
  std::map<std::string, int> lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }
  void reset() {
    std::lock_guard lock(mu_);
    lists_.clear();
  }
  std::function<void(std::string_view)> after_upload;

 private:
  std::mutex mu_;
  std::map<std::string, int> lists_;
};

class SyncSafety : public EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    // A second device of alice's: the other writer of her own files.
    laptop = make_side("alice", "secret");
  }
  // Everything in "not uploaded" of a side, by file name.
  static std::map<std::string, std::string> kept(const Side& s) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(s.local("not uploaded"), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      out[it->path().filename().string()] = slurp(it->path());
    return out;
  }
  // The server's stamp of one of alice's files, as a listing shows it.
  std::string stamp_of(std::string_view path) {
    auto listing = laptop.remote->file_list(sync::parent_of(path));
    if (listing)
      for (const auto& e : *listing)
        if (e.name == sync::last_part(path)) return e.modified;
    return "<not listed>";
  }
  static std::string status(const Side& s) { return progress::snapshot(s.progress).status; }
  // Server stamps move strictly forward, but a later local write must not
  // share a modification time with the recorded one either.
  static void later() { std::this_thread::sleep_for(5ms); }

  Side laptop;
};

TEST_F(SyncSafety, UploadsNeverOverwriteAServerFileChangedSinceTheLastSync) {
  server_put("alice", "Docs/report.txt", "v1");
  server_put("alice", "Docs/plain.txt", "p1");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  ASSERT_TRUE(laptop.engine->pull_remote(""));
  alice.clock->advance(5s);
  laptop.clock->advance(5s);

  // The laptop pushes its edit first; alice edited the same file meanwhile.
  laptop.modify("Docs/report.txt", "laptop edit");
  EXPECT_EQ(laptop.engine->push_local(), 1u);
  alice.modify("Docs/report.txt", "alice edit");
  alice.modify("Docs/plain.txt", "p2");  // nobody else touched this one
  EXPECT_EQ(alice.engine->push_local(), 1u);

  EXPECT_EQ(slurp(on_server("alice", "Docs/report.txt")), "laptop edit");
  EXPECT_EQ(slurp(on_server("alice", "Docs/plain.txt")), "p2");
  EXPECT_EQ(kept(alice), (std::map<std::string, std::string>{{"report.txt", "alice edit"}}));
  EXPECT_NE(status(alice).find("✗ Docs/report.txt: changed on the server since your last sync"), std::string::npos)
      << status(alice);
  // The next pull brings the laptop's version into the place of alice's.
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("Docs/report.txt")), "laptop edit");
  EXPECT_EQ(alice.row("Docs/report.txt")->state, "synced");
}

TEST_F(SyncSafety, ANewLocalFileMeetingAServerFileOfTheSameName) {
  struct Case {
    std::string name, mine, theirs;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"same.txt", "identical", "identical", false},
      {"sized.txt", "mine!", "yours", true},  // same size, other content
      {"longer.txt", "mine", "the server's longer text", true},
  };
  for (const auto& c : cases) server_put("alice", c.name, c.theirs);
  for (const auto& c : cases) alice.create(c.name, c.mine);
  const auto stamp_before = stamp_of("same.txt");
  EXPECT_EQ(alice.engine->push_local(), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slurp(on_server("alice", c.name)), c.theirs);
    EXPECT_EQ(kept(alice).contains(c.name), c.conflict);
    if (c.conflict) {
      EXPECT_EQ(kept(alice)[c.name], c.mine);
    }
    EXPECT_EQ(alice.row(c.name).has_value(), !c.conflict);
  }
  // The identical file was not sent again; the server's stamp is adopted.
  EXPECT_EQ(stamp_of("same.txt"), stamp_before);
  EXPECT_EQ(alice.state->get_base("same.txt")->synced_stamp, stamp_before);
  EXPECT_NE(status(alice).find("already on the server"), std::string::npos) << status(alice);
}

TEST_F(SyncSafety, DeletionsNeverRemoveWhatSomeoneElseChangedOrAdded) {
  server_put("alice", "gone.txt", "g");
  server_put("alice", "edited.txt", "e1");
  server_put("alice", "D/old.txt", "o");
  server_put("alice", "D/theirs.txt", "t1");
  server_put("alice", "D/Sub/deep.txt", "d");
  server_put("alice", "E/a.txt", "a");
  server_put("alice", "E/b.txt", "b");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  ASSERT_TRUE(laptop.engine->pull_remote(""));
  laptop.clock->advance(5s);

  laptop.modify("edited.txt", "e2");
  laptop.modify("D/theirs.txt", "t2");
  laptop.create("D/added.txt", "new from the laptop");
  EXPECT_EQ(laptop.engine->push_local(), 3u);

  // Alice deletes everything; only the folders are reported for D and E.
  for (const char* f : {"gone.txt", "edited.txt", "D", "E"}) alice.remove(f);
  alice.engine->push_local();

  EXPECT_FALSE(server_has("alice", "gone.txt"));
  EXPECT_FALSE(server_has("alice", "E"));  // nobody else touched it: one folder delete
  EXPECT_FALSE(server_has("alice", "D/old.txt"));
  EXPECT_FALSE(server_has("alice", "D/Sub"));
  EXPECT_EQ(slurp(on_server("alice", "edited.txt")), "e2");
  EXPECT_EQ(slurp(on_server("alice", "D/theirs.txt")), "t2");
  EXPECT_EQ(slurp(on_server("alice", "D/added.txt")), "new from the laptop");
  // The changed file is restored at once; the kept folder's content comes
  // back with the next pull.
  EXPECT_EQ(slurp(alice.local("edited.txt")), "e2");
  EXPECT_NE(status(alice).find("✗ D: not deleted on the server"), std::string::npos) << status(alice);
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("D/theirs.txt")), "t2");
  EXPECT_EQ(slurp(alice.local("D/added.txt")), "new from the laptop");
  EXPECT_FALSE(fs::exists(alice.local("D/old.txt")));
  EXPECT_EQ(alice.engine->push_local(), 0u);
}

TEST_F(SyncSafety, UploadStampsAreReadBackWithOneListingPerFolder) {
  std::shared_ptr<ListingCounter> counter;
  auto side = make_side("alice", "secret", "", {}, [&](auto r) {
    counter = std::make_shared<ListingCounter>(r);
    return counter;
  });
  server_put("alice", "A/x.txt", "x");
  server_put("alice", "B/y.txt", "y");
  ASSERT_TRUE(side.engine->pull_remote(""));
  side.clock->advance(5s);
  later();
  for (int i = 0; i < 3; ++i) side.create(fmt::format("A/new{}.txt", i), "n");
  side.modify("A/x.txt", "x2");
  side.create("B/z.txt", "z");
  counter->reset();
  EXPECT_EQ(side.engine->push_local(), 5u);
  // One listing for the checks and one for the stamps, per folder.
  EXPECT_EQ(counter->lists(), (std::map<std::string, int>{{"A", 2}, {"B", 2}}));
  for (const char* p : {"A/new0.txt", "A/x.txt", "B/z.txt"}) {
    const auto stamp = stamp_of(p);
    EXPECT_EQ(side.row(p)->modified, stamp) << p;
    EXPECT_EQ(side.state->get_base(p)->synced_stamp, stamp) << p;
  }

  // Another writer between the upload and the listing: that stamp is not
  // taken as ours, so the next pull fetches the server's content.
  counter->after_upload = [&](std::string_view p) { server_put("alice", std::string(p), "overtaken"); };
  side.modify("B/y.txt", "mine");
  EXPECT_EQ(side.engine->push_local(), 1u);
  counter->after_upload = nullptr;
  EXPECT_EQ(side.state->get_base("B/y.txt")->synced_stamp, std::nullopt);
  ASSERT_TRUE(side.engine->pull_remote(""));
  EXPECT_EQ(slurp(side.local("B/y.txt")), "overtaken");
}

TEST_F(SyncSafety, NewFilesInFoldersTheServerLacksGetTheirFolders) {
  // Folders are not reported by the watcher, only their files.
  alice.create("New/Deeper/a.txt", "a");
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("alice", "New/Deeper/a.txt")), "a");
  EXPECT_TRUE(kept(alice).empty());
}

TEST_F(SyncSafety, StartScanFindsChangesMadeWhileStopped) {
  server_put("alice", "Docs/same.txt", "unchanged");
  server_put("alice", "Docs/edit.txt", "before");
  server_put("alice", "Docs/both.txt", "base");
  server_put("alice", "Docs/back.txt", "deleted, then back");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  alice.clock->advance(5s);
  alice.remove("Docs/back.txt");  // pending deletion when the program stopped
  later();

  // While stopped: an edit of the same size, a new file, a file put back,
  // and an edit of a file that also changes on the server.
  spit(alice.local("Docs/edit.txt"), "after!");
  spit(alice.local("Docs/new.txt"), "created offline");
  spit(alice.local("Docs/back.txt"), "deleted, then back");
  spit(alice.local("Docs/both.txt"), "offline edit");
  server_put("alice", "Docs/both.txt", "server edit");

  // A fresh engine on the same store and folder, as after a restart.
  auto engine = sync::SyncEngine::create(alice.remote, alice.state, alice.folder, alice.progress, "", {},
                                         alice.clock, alice.runner);
  const auto hashed_before = sync::files_hashed();
  auto stop = std::make_shared<std::atomic<bool>>(true);
  engine->run(stop);  // the start phase: scan, pulls, repair download
  // The unchanged file was not read: edit.txt, back.txt and both.txt were.
  EXPECT_EQ(sync::files_hashed() - hashed_before, 3u);
  EXPECT_EQ(alice.row("Docs/edit.txt")->state, "local_modified");
  EXPECT_EQ(alice.row("Docs/new.txt")->state, "local_new");
  EXPECT_EQ(alice.row("Docs/back.txt")->state, "synced");
  EXPECT_EQ(alice.row("Docs/same.txt")->state, "synced");
  // The start pull did not replace the offline edit with the server's.
  EXPECT_EQ(slurp(alice.local("Docs/both.txt")), "offline edit");

  engine->push_local();
  EXPECT_EQ(slurp(on_server("alice", "Docs/edit.txt")), "after!");
  EXPECT_EQ(slurp(on_server("alice", "Docs/new.txt")), "created offline");
  EXPECT_EQ(slurp(on_server("alice", "Docs/back.txt")), "deleted, then back");
  EXPECT_EQ(slurp(on_server("alice", "Docs/both.txt")), "server edit");
  EXPECT_EQ(kept(alice)["both.txt"], "offline edit");

  // A second scan of the unchanged tree reads nothing.
  const auto hashed_again = sync::files_hashed();
  EXPECT_EQ(engine->scan_local(), 0u);
  EXPECT_EQ(sync::files_hashed(), hashed_again);
}

TEST_F(SyncSafety, AVanishedSyncFolderStopsDeletionsAndDownloads) {
  server_put("alice", "a.txt", "a");
  server_put("alice", "D/b.txt", "b");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  alice.clock->advance(5s);

  // The folder is moved away (an unmounted drive looks the same): the
  // watcher reports every item deleted.
  const fs::path away = dir.path() / "moved-away";
  fs::rename(alice.folder, away);
  for (const char* rel : {"a.txt", "D/b.txt", "D"}) alice.engine->on_local_deleted(rel);
  server_put("alice", "c.txt", "new on the server");

  EXPECT_EQ(alice.engine->push_local(), 0u);
  EXPECT_FALSE(alice.engine->pull_remote(""));
  EXPECT_TRUE(alice.engine->sync_folder_missing());
  EXPECT_TRUE(server_has("alice", "a.txt"));
  EXPECT_TRUE(server_has("alice", "D/b.txt"));
  EXPECT_FALSE(fs::exists(alice.folder)) << "nothing re-creates the folder";
  EXPECT_NE(status(alice).find("Sync folder missing"), std::string::npos) << status(alice);
  ASSERT_TRUE(alice.engine->refresh_subscriptions());
  EXPECT_FALSE(fs::exists(alice.folder));

  // Back: the scan finds the files again, and nothing is deleted anywhere.
  fs::rename(away, alice.folder);
  alice.engine->scan_local();
  EXPECT_FALSE(alice.engine->sync_folder_missing());
  EXPECT_EQ(status(alice), "Syncing...");
  EXPECT_EQ(alice.row("a.txt")->state, "synced");
  EXPECT_EQ(alice.row("D/b.txt")->state, "synced");
  EXPECT_EQ(alice.row("D")->state, "synced");
  alice.engine->push_local();
  EXPECT_TRUE(server_has("alice", "a.txt"));
  EXPECT_TRUE(server_has("alice", "D/b.txt"));
  ASSERT_TRUE(alice.engine->pull_remote(""));
  EXPECT_EQ(slurp(alice.local("c.txt")), "new on the server");
}

// A status item that keeps what it was given.
class RecordingItem final : public platform::status::StatusItem {
 public:
  bool set_icon(const platform::status::Rgba&) override { return true; }
  void set_tooltip(std::string t) override { tooltip = std::move(t); }
  void set_menu(std::shared_ptr<platform::status::Menu> m) override { menu_ = std::move(m); }
  std::shared_ptr<platform::status::Menu> menu() const override { return menu_; }
  std::optional<platform::status::MenuEvent> try_recv_event() override { return std::nullopt; }
  std::string tooltip;

 private:
  std::shared_ptr<platform::status::Menu> menu_;
};

TEST_F(SyncSafety, TheTrayShowsAMissingSyncFolderUntilItIsBack) {
  auto item = std::make_shared<RecordingItem>();
  tray::TrayApp tray(alice.folder, std::make_shared<std::atomic<bool>>(false), item, alice.runner);
  tray.set_engine(alice.engine);
  const fs::path away = dir.path() / "moved-away";
  fs::rename(alice.folder, away);
  alice.engine->push_local();
  for (bool syncing : {false, true}) {
    syncing ? tray.set_syncing() : tray.set_connected(3);
    EXPECT_NE(item->tooltip.find("Sync folder missing"), std::string::npos) << item->tooltip;
  }
  fs::rename(away, alice.folder);
  alice.engine->push_local();
  tray.set_connected(3);
  EXPECT_EQ(item->tooltip.find("missing"), std::string::npos) << item->tooltip;
}

}  // namespace
}  // namespace pelm::test_support
