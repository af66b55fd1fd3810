/*
 * Tests the sync state store through its public interface, each test opening a store on a database
 * file inside a fresh temporary folder. Helper functions reach the same file through raw SQLite
 * connections of their own, either to read settings such as the journal mode or to write tables
 * and rows the store did not create. The cases cover path normalization, overwriting that keeps
 * the hash, prefix removal without wildcard matching, list order and counts, account and remote
 * root changes across reopenings, migration of a table without the hash column, skipping
 * unreadable rows, concurrent callers, and process exit on open or schema failure.
 */
#include "state/state.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelm::state {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// A fresh folder on disk for each test, removed afterwards.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable buffer
  // and the created name is read back from that same buffer.
  TempDir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "pelm-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs SQL on the database file through a connection of its own, the way
// another program (or an older version of this one) would.
void exec_sql(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  // ASSERT_EQ returns only from this helper, not from the calling test, so the test goes on after
  // a failed open.
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  // SQLite sets err only on failure, so an empty string is streamed otherwise; sqlite3_free
  // accepts the null pointer left by success.
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err != nullptr ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// Returns the first column of the first row as text, or "" when opening, preparing or stepping
// fails; being a separate connection, it sees only what the store has written to the file.
std::string query_one(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK && sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

std::vector<std::string> paths_of(const std::vector<SyncEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path);
  return out;
}

class StateTest : public testing::Test {
 protected:
  // Below two missing folders, which open has to create.
  fs::path db_file() const { return tmp_.path() / "data" / "app" / "sync.db"; }
  // Each call opens a new store on the same file, so a test can drop one store and reopen the file
  // to check persistence.
  std::shared_ptr<SyncState> open() { return SyncState::open(db_file()); }

  TempDir tmp_;
};

// Backslashes are converted before leading slashes are stripped, so "\\docs" first becomes
// "//docs" and then "docs"; slashes in the middle or at the end are never touched.
TEST(Normalize, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"docs/a.txt", "docs/a.txt"},
      {"/docs/a.txt", "docs/a.txt"},
      {"///docs", "docs"},
      {"\\docs\\sub\\a.txt", "docs/sub/a.txt"},
      {"\\\\docs", "docs"},
      {"//docs/", "docs/"},  // leading slashes go, the trailing one stays
      {"/", ""},
      {"///", ""},
      {"", ""},
      {"Docs/A b/%_~", "Docs/A b/%_~"},
      {"a//b", "a//b"},
      {"~alice/Shared/x", "~alice/Shared/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize(in), want) << "input: " << in;
}

TEST_F(StateTest, OpenCreatesFoldersAndUsesWriteAheadLog) {
  auto store = open();
  EXPECT_TRUE(fs::is_regular_file(db_file()));
  // The journal mode is read through a second connection, which shows that WAL is a lasting
  // property of the file rather than a setting of the store's own connection.
  EXPECT_EQ(query_one(db_file(), "PRAGMA journal_mode"), "wal");
  EXPECT_THAT(store->get_all(), IsEmpty());
}

// The inner scope drops the only reference, which closes the connection before the file is opened
// again.
TEST_F(StateTest, RowsSurviveReopening) {
  {
    auto store = open();
    store->upsert("docs/a.txt", false, 12, "20240101T000000", kSynced);
    store->set_hash("docs/a.txt", std::string(64, 'a'));
  }
  auto store = open();
  const SyncEntry want{"docs/a.txt", false, 12, "20240101T000000", std::string(kSynced), std::string(64, 'a')};
  EXPECT_EQ(store->get("docs/a.txt"), want);
}

TEST_F(StateTest, UpsertInsertsThenOverwritesButKeepsHash) {
  auto store = open();
  store->upsert("\\docs\\report.odt", false, 100, "stamp-1", kSynced);
  const SyncEntry inserted{"docs/report.odt", false, 100, "stamp-1", std::string(kSynced), std::nullopt};
  EXPECT_EQ(store->get("docs/report.odt"), inserted);
  EXPECT_EQ(store->get("/docs/report.odt"), inserted);

  store->set_hash("docs/report.odt", "abc123");
  // A size of -1 and a folder flag on a former file are accepted, because upsert stores its values
  // without checking them; only the hash set earlier survives the overwrite.
  store->upsert("/docs/report.odt", true, -1, std::nullopt, kLocalModified);
  const SyncEntry updated{"docs/report.odt", true, -1, std::nullopt, std::string(kLocalModified), "abc123"};
  EXPECT_EQ(store->get("docs/report.odt"), updated);
  EXPECT_EQ(store->get_all().size(), 1u);
}

TEST_F(StateTest, GetOfMissingPathIsEmpty) {
  auto store = open();
  store->upsert("a", true, 0, std::nullopt, kSynced);
  EXPECT_EQ(store->get("b"), std::nullopt);
  // Because normalize keeps trailing slashes, "a/" is a different key from "a".
  EXPECT_EQ(store->get("a/"), std::nullopt);  // a trailing slash is part of the key
}

TEST_F(StateTest, SetStateAndSetHashChangeOnlyExistingRows) {
  auto store = open();
  store->set_state("ghost", kLocalNew);
  store->set_hash("ghost", "ff");
  EXPECT_THAT(store->get_all(), IsEmpty());

  store->upsert("a", false, 1, "m", kSynced);
  store->upsert("b", false, 2, "m", kSynced);
  store->set_state("/a", kLocalDeleted);
  store->set_hash("\\a", "ff");
  EXPECT_EQ(store->get("a")->state, kLocalDeleted);
  EXPECT_EQ(store->get("a")->hash, "ff");
  EXPECT_EQ(store->get("b")->state, kSynced);
  EXPECT_EQ(store->get("b")->hash, std::nullopt);
}

TEST_F(StateTest, RemoveDeletesOnlyThatRow) {
  auto store = open();
  // Removing "docs" leaves "docs/a", because remove deletes only the exact row; subtrees go
  // through remove_prefix.
  for (const char* p : {"docs", "docs/a", "docs2"}) store->upsert(p, false, 0, std::nullopt, kSynced);
  store->remove("/docs");
  store->remove("missing");
  EXPECT_THAT(paths_of(store->get_all()), ElementsAre("docs/a", "docs2"));
}

TEST_F(StateTest, RemovePrefixRemovesFolderAndEverythingBelowOnly) {
  // The rows are chosen to catch false matches: siblings sharing leading letters ("docs2",
  // "docsa/x", "doc"), a match that is not at the start ("other/docs/x"), paths that a wildcard
  // "_" or "%" would match ("axb", "50x/1", "500/1"), and a variant differing only in case
  // ("Docs/B").
  const std::vector<std::string> rows = {
      "docs",     "docs/a",  "docs/sub/deep/x.txt", "docs2",  "docsa/x", "doc",   "other/docs/x",
      "a_b",      "a_b/1",   "axb",                 "axb/1",  "50%",     "50%/1", "50x/1",
      "500/1",    "~bob/sh", "~bob/sh/f",           "~bob/shared/f", "Docs/B",
  };
  struct Case {
    std::string prefix;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"docs", {"docs", "docs/a", "docs/sub/deep/x.txt"}},
      {"/docs", {"docs", "docs/a", "docs/sub/deep/x.txt"}},
      {"\\docs\\sub", {"docs/sub/deep/x.txt"}},  // written with backslashes, no row of its own
      {"docs/sub/deep/x.txt", {"docs/sub/deep/x.txt"}},
      {"a_b", {"a_b", "a_b/1"}},    // "_" is not a wildcard
      {"50%", {"50%", "50%/1"}},    // "%" is not a wildcard
      {"~bob/sh", {"~bob/sh", "~bob/sh/f"}},
      {"Docs", {"Docs/B"}},  // names differing only in case are different folders
      {"nothing", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a database file of its own (case0.db, case1.db and so on), because
    // remove_prefix deletes rows and each case must start from the full set.
    auto store = SyncState::open(tmp_.path() / fmt::format("case{}.db", n++));
    for (const auto& p : rows) store->upsert(p, false, 0, std::nullopt, kSynced);
    store->remove_prefix(c.prefix);
    std::vector<std::string> kept;
    // The expected survivors are all rows except the listed removals, so every case also checks
    // that nothing else was removed.
    std::ranges::copy_if(rows, std::back_inserter(kept), [&](const std::string& p) {
      return std::ranges::find(c.removed, p) == c.removed.end();
    });
    EXPECT_THAT(paths_of(store->get_all()), UnorderedElementsAreArray(kept)) << "prefix: " << c.prefix;
  }
}

TEST_F(StateTest, ListsAndCountsFollowStates) {
  auto store = open();
  EXPECT_EQ(store->synced_count(), 0u);
  EXPECT_EQ(store->pending_count(), 0u);
  EXPECT_THAT(store->get_all(), IsEmpty());

  // Inserted out of order; lists come back in ascending byte order of path,
  // so a folder always precedes what it contains.
  store->upsert("b/new.txt", false, 3, std::nullopt, kLocalNew);
  store->upsert("b", true, 0, std::nullopt, kLocalNew);
  store->upsert("a/z", false, 1, "m", kSynced);
  store->upsert("ab", false, 1, "m", kSynced);
  store->upsert("a", true, 0, "m", kSynced);
  store->upsert("A", false, 1, "m", kLocalModified);
  store->upsert("gone", false, 1, "m", kLocalDeleted);

  // Ordering is by byte value: "A" (0x41) comes before "a" (0x61), and "a/z" comes before "ab"
  // because "/" (0x2F) sorts below "b".
  EXPECT_THAT(paths_of(store->get_all()), ElementsAre("A", "a", "a/z", "ab", "b", "b/new.txt", "gone"));
  EXPECT_THAT(paths_of(store->get_by_state(kLocalNew)), ElementsAre("b", "b/new.txt"));
  EXPECT_THAT(paths_of(store->get_by_state(kSynced)), ElementsAre("a", "a/z", "ab"));
  EXPECT_THAT(store->get_by_state("no such state"), IsEmpty());
  EXPECT_EQ(store->get("b")->is_dir, true);
  // The synced rows are a, a/z and ab, which makes 3; the pending rows are b, b/new.txt, A and
  // gone, which makes 4, whatever their non-synced state.
  EXPECT_EQ(store->synced_count(), 3u);
  EXPECT_EQ(store->pending_count(), 4u);
}

TEST_F(StateTest, AccountAndRemoteRootAcrossStarts) {
  {
    auto store = open();
    store->upsert("left/over", false, 1, std::nullopt, kSynced);
    // First start: nothing stored yet. Any identity differs from "", so the
    // rows go; a first remote root is only stored.
    store->ensure_account("ann@https://tolma.example.com");
    EXPECT_THAT(store->get_all(), IsEmpty());
    store->upsert("kept", false, 1, std::nullopt, kSynced);
    // With no remote root stored yet, "" is stored and false is returned, so the row written after
    // the account check stays.
    EXPECT_FALSE(store->ensure_sync_root(""));
    EXPECT_EQ(store->get_all().size(), 1u);
  }
  {
    // Second start with the same values: nothing changes.
    auto store = open();
    store->ensure_account("ann@https://tolma.example.com");
    // On the second start both values equal the stored ones, so neither call clears anything.
    EXPECT_FALSE(store->ensure_sync_root(""));
    EXPECT_THAT(paths_of(store->get_all()), ElementsAre("kept"));

    // Only the remote root changes: rows cleared, reported once.
    EXPECT_TRUE(store->ensure_sync_root("Projects"));
    EXPECT_THAT(store->get_all(), IsEmpty());
    store->upsert("p", true, 0, std::nullopt, kSynced);
    EXPECT_FALSE(store->ensure_sync_root("Projects"));
    EXPECT_EQ(store->get_all().size(), 1u);

    // Another account clears the rows; the remote root stays as stored.
    store->ensure_account("bob@https://tolma.example.com");
    EXPECT_THAT(store->get_all(), IsEmpty());
    store->upsert("q", true, 0, std::nullopt, kSynced);
    store->ensure_account("bob@https://tolma.example.com");
    EXPECT_FALSE(store->ensure_sync_root("Projects"));
    EXPECT_EQ(store->get_all().size(), 1u);
  }
}

TEST_F(StateTest, EmptyAccountOnFirstStartKeepsRows) {
  auto store = open();
  store->upsert("x", false, 1, std::nullopt, kSynced);
  // The empty identity equals the "" that stands for nothing stored, so no clearing happens.
  store->ensure_account("");
  EXPECT_EQ(store->get_all().size(), 1u);
}

// A database written before the hash column existed, by a schema without
// constraints, holding rows that cannot all be read back.
class LegacyStateTest : public StateTest {
 protected:
  void SetUp() override {
    // sqlite3_open creates the database file but not its missing folders, so the parent folders
    // are made first.
    fs::create_directories(db_file().parent_path());
    // Only "good" and "pending" are complete rows. The others put NULL into a required column, use
    // a NULL path, cast raw bytes to text, or store 7 as is_dir, so each one exercises a different
    // reading rule.
    exec_sql(db_file(),
             "CREATE TABLE files (path TEXT UNIQUE, is_dir INTEGER, size INTEGER, modified TEXT, state TEXT);"
             "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT);"
             "INSERT INTO files VALUES ('good', 0, 5, 'm', 'synced');"
             "INSERT INTO files VALUES ('pending', 1, 0, NULL, 'local_new');"
             "INSERT INTO files VALUES ('null-state', 0, 1, 'm', NULL);"
             "INSERT INTO files VALUES ('null-size', 0, NULL, 'm', 'synced');"
             "INSERT INTO files VALUES ('null-dir', NULL, 1, 'm', 'synced');"
             "INSERT INTO files VALUES (NULL, 0, 1, 'm', 'synced');"
             "INSERT INTO files VALUES (CAST(X'6261642DFF' AS TEXT), 0, 1, 'm', 'synced');"
             "INSERT INTO files VALUES ('bad-stamp', 0, 1, CAST(X'C328' AS TEXT), 'synced');"
             "INSERT INTO files VALUES ('dir-7', 7, 1, 'm', 'synced');");
  }
};

// Opening the store adds the hash column; existing rows come back with no hash, and from then on
// upsert keeps a hash set later.
TEST_F(LegacyStateTest, MigrationAddsHashAndKeepsRows) {
  auto store = open();
  EXPECT_EQ(store->get("good"), (SyncEntry{"good", false, 5, "m", std::string(kSynced), std::nullopt}));
  store->set_hash("good", "beef");
  EXPECT_EQ(store->get("good")->hash, "beef");
  store->upsert("good", false, 6, "n", kSynced);
  EXPECT_EQ(store->get("good")->hash, "beef");
  // Any non-zero is_dir reads as a folder.
  EXPECT_EQ(store->get("dir-7")->is_dir, true);
}

TEST_F(LegacyStateTest, SyncedStampStartsAsTheListedStampAndSurvivesReopening) {
  {
    auto store = open();
    // Rows with a listed stamp take it as the stamp last synced; a pending
    // row without one stays unknown.
    EXPECT_EQ(store->get_base("good"), (SyncBase{"m", std::nullopt, std::nullopt}));
    EXPECT_EQ(store->get_base("pending"), SyncBase{});
    EXPECT_EQ(store->get_base("absent"), std::nullopt);
    // A local change clears `modified` but not the stamp last synced.
    store->upsert("good", false, 9, std::nullopt, kLocalModified);
    store->set_local_stat("good", 9, 1234567890123);
    store->set_synced_stamp("absent", "x");  // creates nothing
  }
  // After reopening, the synced stamp is still "m" although modified is now NULL, so the copy did
  // not run again over the changed row.
  auto store = open();  // the migration runs again and must not backfill twice
  EXPECT_EQ(store->get_base("good"), (SyncBase{"m", 9, 1234567890123}));
  EXPECT_EQ(store->get("absent"), std::nullopt);
  store->set_synced_stamp("good", std::nullopt);
  EXPECT_EQ(store->get_base("good")->synced_stamp, std::nullopt);
  const auto all = store->get_all_bases();
  ASSERT_FALSE(all.empty());
  // The bases list includes "bad-stamp", a row that get refuses in the next test, so reading bases
  // does not depend on the columns that make that row unreadable.
  EXPECT_EQ(all.front().first, "bad-stamp");
}

TEST_F(LegacyStateTest, UnreadableRowsAreSkipped) {
  auto store = open();
  // This write goes through a separate connection after open, when the hash column already exists;
  // a blob in the hash column makes "dir-7" unreadable as well.
  exec_sql(db_file(), "UPDATE files SET hash = X'00FF' WHERE path = 'dir-7'");
  EXPECT_THAT(paths_of(store->get_all()), ElementsAre("good", "pending"));
  EXPECT_THAT(paths_of(store->get_by_state(kSynced)), ElementsAre("good"));
  for (const char* p : {"null-state", "null-size", "null-dir", "bad-stamp", "dir-7"}) {
    EXPECT_EQ(store->get(p), std::nullopt) << p;
  }
  // Counts look at the state column alone.
  EXPECT_EQ(store->synced_count(), 7u);
  EXPECT_EQ(store->pending_count(), 1u);
}

TEST_F(StateTest, ConcurrentCallersAreSerialised) {
  auto store = open();
  constexpr int kThreads = 4;
  constexpr int kRows = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes its own "t<n>/" paths, so 4 threads of 200 rows must end with exactly 800
    // rows, all synced, if no call interleaves inside another.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kRows; ++i) {
        const std::string path = fmt::format("t{}/f{}", t, i);
        store->upsert(path, false, i, std::nullopt, kLocalNew);
        store->set_state(path, kSynced);
        if (!store->get(path)) ADD_FAILURE() << "lost " << path;
        store->synced_count();
        store->get_by_state(kLocalNew);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->get_all().size(), static_cast<std::size_t>(kThreads * kRows));
  EXPECT_EQ(store->synced_count(), static_cast<std::uint64_t>(kThreads * kRows));
}

using StateDeathTest = StateTest;

TEST_F(StateDeathTest, OpenFailureEndsTheProcess) {
  // The parent of the database is a regular file: no folder, no database.
  const fs::path blocker = tmp_.path() / "blocker";
  // The parent of the database path is a regular file, so neither the folder nor the database can
  // be created.
  std::ofstream(blocker) << "x";
  EXPECT_EXIT(SyncState::open(blocker / "sync.db"), testing::ExitedWithCode(1),
              "DB open fail .*blocker/sync.db: unable to open database file");
}

TEST_F(StateDeathTest, SchemaFailureEndsTheProcess) {
  const fs::path junk = tmp_.path() / "junk.db";
  // 4096 bytes of "j" lack a valid SQLite header, so opening succeeds but schema creation fails
  // with "file is not a database".
  std::ofstream(junk) << std::string(4096, 'j');
  EXPECT_EXIT(SyncState::open(junk), testing::ExitedWithCode(1), "Schema error .*junk.db: file is not a database");
}

}  // namespace
}  // namespace pelm::state
