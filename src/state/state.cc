#include "state/state.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/fs.h"
#include "common/utf8.h"
#include "obfuscate/obfuscate.h"

namespace pelm::state {
namespace {

// --- Opening -----------------------------------------------------------------

// Connection settings, run first: write-ahead logging, so that reading never
// waits for a write in progress.
PELM_SCRAMBLED(kSetupSql, 24, "PRAGMA journal_mode=WAL;");

// `files` is keyed and stored in path order, which makes lookups one B-tree
// search and ordered listings a plain scan. Its `hash` column is added by the
// migration below, for new and old databases alike. The index on state serves
// the per-state listings and counts.
PELM_SCRAMBLED(kSchemaSql, 305,
               "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, "
               "is_dir INTEGER NOT NULL CHECK (is_dir IN (0, 1)), size INTEGER NOT NULL, "
               "modified TEXT, state TEXT NOT NULL) WITHOUT ROWID; "
               "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT); "
               "CREATE INDEX IF NOT EXISTS files_state ON files (state);");

// Kept plain. Fails, as expected, on every database that has the column.
constexpr const char* kMigrationSql = "ALTER TABLE files ADD COLUMN hash TEXT";

// Run after the migration. With write-ahead logging, NORMAL syncs the disk at
// checkpoints rather than on every write: a crash of the program loses
// nothing, a power cut at most the last writes. LIKE is made case-sensitive:
// on a case-sensitive file system "Docs" and "docs" are different folders,
// and removing the rows of one must not touch the other.
PELM_SCRAMBLED(kFollowUpSql, 66, "PRAGMA synchronous=NORMAL; PRAGMA case_sensitive_like=ON; -- exact");

// The columns of SyncBase, added to old and new databases alike. When the
// stamp column is new, rows take their last listed stamp as the stamp last
// synced (NULL for rows with a pending local change, which is the safe
// "unknown").
PELM_SCRAMBLED(kAddSyncedStampSql, 46, "ALTER TABLE files ADD COLUMN synced_stamp TEXT");
PELM_SCRAMBLED(kAddLocalSizeSql, 47, "ALTER TABLE files ADD COLUMN local_size INTEGER");
PELM_SCRAMBLED(kAddLocalMtimeSql, 48, "ALTER TABLE files ADD COLUMN local_mtime INTEGER");
PELM_SCRAMBLED(kBackfillStampSql, 67, "UPDATE files SET synced_stamp = modified WHERE synced_stamp IS NULL");

PELM_SCRAMBLED(kOpenFailed, 12, "DB open fail");
PELM_SCRAMBLED(kSchemaFailed, 12, "Schema error");

// --- Operations --------------------------------------------------------------

// The three readers share one column list (read back by `read_entry`) and
// sort by its first column, the path.
PELM_SCRAMBLED(kGetSql, 82, "SELECT path,is_dir,size,modified,state,hash FROM files WHERE path = ?1 ORDER BY 1;");
PELM_SCRAMBLED(kGetAllSql, 66, "SELECT path,is_dir,size,modified,state,hash FROM files ORDER BY 1;");
PELM_SCRAMBLED(kGetByStateSql, 83,
               "SELECT path,is_dir,size,modified,state,hash FROM files WHERE state = ?1 ORDER BY 1;");
// On a path already present, the hash is kept (set to itself).
PELM_SCRAMBLED(kUpsertSql, 184,
               "INSERT INTO files (path, is_dir, size, modified, state) VALUES (?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT(path) DO UPDATE SET is_dir = ?2, size = ?3, modified = ?4, state = ?5, "
               "hash = files.hash");
PELM_SCRAMBLED(kSetStateSql, 43, "UPDATE files SET state = ?2 WHERE path = ?1");
PELM_SCRAMBLED(kSetHashSql, 42, "UPDATE files SET hash = ?2 WHERE path = ?1");
PELM_SCRAMBLED(kRemoveSql, 33, "DELETE FROM files WHERE path = ?1");
PELM_SCRAMBLED(kRemovePrefixSql, 60, "DELETE FROM files WHERE path = ?1 OR path LIKE ?2 ESCAPE '\\'");
PELM_SCRAMBLED(kSyncedCountSql, 49, "SELECT COUNT(*) FROM files WHERE state = 'synced'");
// Every state other than "synced" is one of the three local ones.
PELM_SCRAMBLED(kPendingCountSql, 50, "SELECT COUNT(*) FROM files WHERE state <> 'synced'");
PELM_SCRAMBLED(kReadAccountSql, 44, "SELECT value FROM meta WHERE key = 'account'");
PELM_SCRAMBLED(kWriteAccountSql, 63, "INSERT OR REPLACE INTO meta (key, value) VALUES ('account', ?1)");
PELM_SCRAMBLED(kReadRootSql, 46, "SELECT value FROM meta WHERE key = 'sync_root'");
PELM_SCRAMBLED(kWriteRootSql, 65, "INSERT OR REPLACE INTO meta (key, value) VALUES ('sync_root', ?1)");
PELM_SCRAMBLED(kGetBaseSql, 69, "SELECT synced_stamp,local_size,local_mtime FROM files WHERE path = ?1");
PELM_SCRAMBLED(kGetAllBasesSql, 69, "SELECT path,synced_stamp,local_size,local_mtime FROM files ORDER BY 1");
PELM_SCRAMBLED(kSetSyncedStampSql, 50, "UPDATE files SET synced_stamp = ?2 WHERE path = ?1");
PELM_SCRAMBLED(kSetLocalStatSql, 66, "UPDATE files SET local_size = ?2, local_mtime = ?3 WHERE path = ?1");
// Shared by both ensure_ operations; run as a batch, not cached.
PELM_SCRAMBLED(kClearFilesSql, 17, "DELETE FROM files");

// The statements that are prepared once and kept.
enum Query : std::size_t {
  kGet,
  kGetAll,
  kGetByState,
  kUpsert,
  kSetState,
  kSetHash,
  kRemove,
  kRemovePrefix,
  kSyncedCount,
  kPendingCount,
  kReadAccount,
  kWriteAccount,
  kReadRoot,
  kWriteRoot,
  kGetBase,
  kGetAllBases,
  kSetSyncedStamp,
  kSetLocalStat,
  kQueryCount,
};

std::string query_text(Query q) {
  switch (q) {
    case kGet: return kGetSql.str();
    case kGetAll: return kGetAllSql.str();
    case kGetByState: return kGetByStateSql.str();
    case kUpsert: return kUpsertSql.str();
    case kSetState: return kSetStateSql.str();
    case kSetHash: return kSetHashSql.str();
    case kRemove: return kRemoveSql.str();
    case kRemovePrefix: return kRemovePrefixSql.str();
    case kSyncedCount: return kSyncedCountSql.str();
    case kPendingCount: return kPendingCountSql.str();
    case kReadAccount: return kReadAccountSql.str();
    case kWriteAccount: return kWriteAccountSql.str();
    case kReadRoot: return kReadRootSql.str();
    case kWriteRoot: return kWriteRootSql.str();
    case kGetBase: return kGetBaseSql.str();
    case kGetAllBases: return kGetAllBasesSql.str();
    case kSetSyncedStamp: return kSetSyncedStampSql.str();
    case kSetLocalStat: return kSetLocalStatSql.str();
    case kQueryCount: break;
  }
  return {};
}

// A cached statement in use. Parameters are bound in order, starting at 1;
// a failed bind makes every later step fail. When the use ends the statement
// is reset and unbound, ready for the next caller.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt), ok_(stmt != nullptr) {}
  ~Statement() {
    if (stmt_ == nullptr) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // The text must outlive the statement's use (it is not copied).
  Statement& text(std::string_view v) {
    return bind(sqlite3_bind_text64(stmt_, next_, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  Statement& optional_text(std::optional<std::string_view> v) {
    return v ? text(*v) : bind(sqlite3_bind_null(stmt_, next_));
  }
  Statement& int32(int v) { return bind(sqlite3_bind_int(stmt_, next_, v)); }
  Statement& int64(std::int64_t v) { return bind(sqlite3_bind_int64(stmt_, next_, v)); }

  // Steps once; true when a row is ready.
  bool next_row() { return ok_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  // Runs a statement that returns no rows; the result is deliberately
  // ignorable (write errors leave the rows as they were).
  void run() {
    if (ok_) sqlite3_step(stmt_);
  }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Statement& bind(int rc) {
    if (ok_ && rc != SQLITE_OK) ok_ = false;
    ++next_;
    return *this;
  }

  sqlite3_stmt* stmt_;
  bool ok_;
  int next_ = 1;
};

// A TEXT value that is valid UTF-8; nothing for any other value.
std::optional<std::string> column_text(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  const std::string_view v(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(s, col)));
  if (!common::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Reads a column that may be NULL into `out`; false when the value is
// neither NULL nor readable text.
bool read_optional_text(sqlite3_stmt* s, int col, std::optional<std::string>& out) {
  if (sqlite3_column_type(s, col) == SQLITE_NULL) {
    out.reset();
    return true;
  }
  out = column_text(s, col);
  return out.has_value();
}

// The six reader columns as an entry; nothing when the row cannot be read.
std::optional<SyncEntry> read_entry(sqlite3_stmt* s) {
  if (sqlite3_column_type(s, 1) != SQLITE_INTEGER || sqlite3_column_type(s, 2) != SQLITE_INTEGER) return std::nullopt;
  SyncEntry e;
  auto path = column_text(s, 0);
  auto state = column_text(s, 4);
  if (!path || !state) return std::nullopt;
  if (!read_optional_text(s, 3, e.modified) || !read_optional_text(s, 5, e.hash)) return std::nullopt;
  e.path = std::move(*path);
  e.is_dir = sqlite3_column_int64(s, 1) != 0;
  e.size = sqlite3_column_int64(s, 2);
  e.state = std::move(*state);
  return e;
}

std::optional<std::int64_t> column_int(sqlite3_stmt* s, int col) {
  if (sqlite3_column_type(s, col) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s, col);
}

// Three SyncBase columns starting at `first`; a stamp that is not readable
// text counts as unknown.
SyncBase read_base(sqlite3_stmt* s, int first) {
  SyncBase b;
  b.synced_stamp = column_text(s, first);
  b.local_size = column_int(s, first + 1);
  b.local_mtime = column_int(s, first + 2);
  return b;
}

std::vector<SyncEntry> read_entries(Statement& st) {
  std::vector<SyncEntry> out;
  while (st.next_row()) {
    if (auto entry = read_entry(st.raw())) out.push_back(std::move(*entry));
  }
  return out;
}

// LIKE pattern for every path below `dir`: "%", "_" and "\" are escaped
// with "\" so they match only themselves, then "/%" follows.
std::string below_pattern(std::string_view dir) {
  std::string out;
  out.reserve(dir.size() + 2);
  for (const char c : dir) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += "/%";
  return out;
}

}  // namespace

std::string normalize(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  out.erase(0, out.find_first_not_of('/'));
  return out;
}

// --- Connection ----------------------------------------------------------------

struct SyncState::Connection {
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, kQueryCount> cache{};

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (sqlite3_stmt* s : cache) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  // The statement of `q`, prepared on first use. A failed preparation is
  // retried on the next use.
  Statement statement(Query q) {
    sqlite3_stmt*& slot = cache[q];
    if (slot == nullptr) {
      const std::string sql = query_text(q);
      if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &slot,
                             nullptr) != SQLITE_OK) {
        slot = nullptr;
      }
    }
    return Statement(slot);
  }

  // Runs a batch of statements; the SQLite error text on failure.
  std::optional<std::string> exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
    std::string message = err != nullptr ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return message;
  }

  std::optional<std::string> read_meta(Query q) {
    Statement st = statement(q);
    if (!st.next_row()) return std::nullopt;
    return column_text(st.raw(), 0);
  }

  void write_meta(Query q, std::string_view value) { statement(q).text(value).run(); }

  void clear_files() { exec(kClearFilesSql.str()); }

  std::uint64_t count(Query q) {
    Statement st = statement(q);
    if (!st.next_row()) return 0;
    return static_cast<std::uint64_t>(std::max<sqlite3_int64>(0, sqlite3_column_int64(st.raw(), 0)));
  }
};

// --- SyncState -----------------------------------------------------------------

SyncState::SyncState(std::unique_ptr<Connection> connection) : conn_(std::move(connection)) {}

SyncState::~SyncState() = default;

std::shared_ptr<SyncState> SyncState::open(const std::filesystem::path& db_file) {
  if (db_file.has_parent_path()) common::create_dirs(db_file.parent_path());

  auto conn = std::make_unique<Connection>();
  // The store's own mutex serialises every use of the connection, so
  // SQLite's per-connection locking is not needed.
  const int rc = sqlite3_open_v2(db_file.c_str(), &conn->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const char* why = conn->db != nullptr ? sqlite3_errmsg(conn->db) : sqlite3_errstr(rc);
    fatal(fmt::format("{} {}: {}", kOpenFailed.str(), db_file.string(), why));
  }
  conn->exec(kSetupSql.str());
  if (auto err = conn->exec(kSchemaSql.str())) {
    fatal(fmt::format("{} {}: {}", kSchemaFailed.str(), db_file.string(), *err));
  }
  conn->exec(kMigrationSql);
  if (!conn->exec(kAddSyncedStampSql.str())) conn->exec(kBackfillStampSql.str());
  conn->exec(kAddLocalSizeSql.str());
  conn->exec(kAddLocalMtimeSql.str());
  conn->exec(kFollowUpSql.str());
  return std::shared_ptr<SyncState>(new SyncState(std::move(conn)));
}

void SyncState::ensure_account(std::string_view identity) {
  std::lock_guard lock(mu_);
  if (conn_->read_meta(kReadAccount).value_or("") == identity) return;
  conn_->clear_files();
  conn_->write_meta(kWriteAccount, identity);
}

bool SyncState::ensure_sync_root(std::string_view remote_root) {
  std::lock_guard lock(mu_);
  const std::optional<std::string> stored = conn_->read_meta(kReadRoot);
  if (stored == remote_root) return false;
  const bool changed = stored.has_value();
  if (changed) conn_->clear_files();
  conn_->write_meta(kWriteRoot, remote_root);
  return changed;
}

std::optional<SyncEntry> SyncState::get(std::string_view path) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  Statement st = conn_->statement(kGet);
  if (!st.text(n).next_row()) return std::nullopt;
  return read_entry(st.raw());
}

std::vector<SyncEntry> SyncState::get_all() {
  std::lock_guard lock(mu_);
  Statement st = conn_->statement(kGetAll);
  return read_entries(st);
}

std::vector<SyncEntry> SyncState::get_by_state(std::string_view state) {
  std::lock_guard lock(mu_);
  Statement st = conn_->statement(kGetByState);
  st.text(state);
  return read_entries(st);
}

void SyncState::upsert(std::string_view path, bool is_dir, std::int64_t size, std::optional<std::string_view> modified,
                       std::string_view state) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  conn_->statement(kUpsert).text(n).int32(is_dir ? 1 : 0).int64(size).optional_text(modified).text(state).run();
}

void SyncState::set_state(std::string_view path, std::string_view state) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  conn_->statement(kSetState).text(n).text(state).run();
}

void SyncState::set_hash(std::string_view path, std::string_view hash) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  conn_->statement(kSetHash).text(n).text(hash).run();
}

std::optional<SyncBase> SyncState::get_base(std::string_view path) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  Statement st = conn_->statement(kGetBase);
  if (!st.text(n).next_row()) return std::nullopt;
  return read_base(st.raw(), 0);
}

std::vector<std::pair<std::string, SyncBase>> SyncState::get_all_bases() {
  std::lock_guard lock(mu_);
  Statement st = conn_->statement(kGetAllBases);
  std::vector<std::pair<std::string, SyncBase>> out;
  while (st.next_row()) {
    if (auto path = column_text(st.raw(), 0)) out.emplace_back(std::move(*path), read_base(st.raw(), 1));
  }
  return out;
}

void SyncState::set_synced_stamp(std::string_view path, std::optional<std::string_view> stamp) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  conn_->statement(kSetSyncedStamp).text(n).optional_text(stamp).run();
}

void SyncState::set_local_stat(std::string_view path, std::int64_t size, std::int64_t mtime_ns) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  conn_->statement(kSetLocalStat).text(n).int64(size).int64(mtime_ns).run();
}

void SyncState::remove(std::string_view path) {
  const std::string n = normalize(path);
  std::lock_guard lock(mu_);
  conn_->statement(kRemove).text(n).run();
}

void SyncState::remove_prefix(std::string_view path) {
  const std::string n = normalize(path);
  const std::string pattern = below_pattern(n);
  std::lock_guard lock(mu_);
  conn_->statement(kRemovePrefix).text(n).text(pattern).run();
}

std::uint64_t SyncState::synced_count() {
  std::lock_guard lock(mu_);
  return conn_->count(kSyncedCount);
}

std::uint64_t SyncState::pending_count() {
  std::lock_guard lock(mu_);
  return conn_->count(kPendingCount);
}

}  // namespace pelm::state
