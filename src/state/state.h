// The sync state store: the program's memory of what it has synchronised.
// One SQLite database holds a row per server path (file or folder) with its
// kind, size, the server's modification stamp, its sync state and the SHA-256
// of its content, plus the account and the remote root the rows belong to.
// The store interprets nothing; the sync engine makes every decision. Every
// path given to it is normalized first (see `normalize`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelm::state {

// The four sync states, exactly as stored in the `state` column.
inline constexpr std::string_view kSynced = "synced";
inline constexpr std::string_view kLocalNew = "local_new";
inline constexpr std::string_view kLocalModified = "local_modified";
inline constexpr std::string_view kLocalDeleted = "local_deleted";

// One row of the store; a plain value owned by the caller.
struct SyncEntry {
  std::string path;
  bool is_dir = false;
  std::int64_t size = 0;
  std::optional<std::string> modified;  // the server's stamp, opaque text
  std::string state;
  std::optional<std::string> hash;  // lowercase hex SHA-256, when known

  bool operator==(const SyncEntry&) const = default;
};

// What the engine needs to know to destroy nothing, kept beside each row:
// the server stamp of the version this client last synced (kept through
// local changes, unlike `modified`), and the size and modification time
// (nanoseconds since the epoch) the local file had when its `hash` was last
// confirmed, so an unchanged file is recognised without reading it.
struct SyncBase {
  std::optional<std::string> synced_stamp;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;

  bool operator==(const SyncBase&) const = default;
};

// Every backslash becomes "/", then all leading "/" are dropped. Trailing
// slashes, case and every other character stay as they are.
std::string normalize(std::string_view path);

// The store. Thread-safety: every method may be called from any thread; one
// SQLite connection sits behind one mutex, held for the whole of each call
// (and never across calls, so no call can deadlock with another). There are
// no transactions spanning calls. Ownership: created once by `open` and
// shared; the connection closes when the last reference goes.
//
// Write operations ignore SQL errors (the row stays as it was), `get` turns
// errors into "no row", the counts turn them into 0. List operations return
// rows in ascending path order and skip rows that cannot be read back (NULL
// or wrongly typed values in required columns, text that is not UTF-8).
class SyncState {
 public:
  // Creates the folders above `db_file`, opens (creating) the database and
  // brings its schema up to date. Ends the process with a message when the
  // database cannot be opened or its schema cannot be created.
  static std::shared_ptr<SyncState> open(const std::filesystem::path& db_file);

  ~SyncState();
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // Clears every row when `identity` differs from the stored account
  // identity (none stored counts as ""), then stores it.
  void ensure_account(std::string_view identity);
  // Stores `remote_root` when none is stored yet and returns false; returns
  // false when it equals the stored one; otherwise clears every row, stores
  // it and returns true.
  bool ensure_sync_root(std::string_view remote_root);

  std::optional<SyncEntry> get(std::string_view path);
  std::vector<SyncEntry> get_all();
  std::vector<SyncEntry> get_by_state(std::string_view state);

  // Inserts the row (hash unset) or overwrites is_dir, size, modified and
  // state of the existing row, keeping its hash.
  void upsert(std::string_view path, bool is_dir, std::int64_t size,
              std::optional<std::string_view> modified, std::string_view state);
  // Change an existing row only; a missing row is not created.
  void set_state(std::string_view path, std::string_view state);
  void set_hash(std::string_view path, std::string_view hash);

  // The extra record of one row (nothing without a row), and of every row
  // by path.
  std::optional<SyncBase> get_base(std::string_view path);
  std::vector<std::pair<std::string, SyncBase>> get_all_bases();
  // Change an existing row only; a missing row is not created.
  void set_synced_stamp(std::string_view path, std::optional<std::string_view> stamp);
  void set_local_stat(std::string_view path, std::int64_t size, std::int64_t mtime_ns);

  void remove(std::string_view path);
  // Removes the row of `path` and every row below it ("path/..."), at any
  // depth. "%" and "_" in the path match only themselves; a sibling whose
  // name merely starts with the same letters is kept. Matching is
  // case-sensitive, like the file system.
  void remove_prefix(std::string_view path);

  // Rows in state "synced"; rows in any other (local) state.
  std::uint64_t synced_count();
  std::uint64_t pending_count();

 private:
  struct Connection;  // the SQLite handle and its prepared statements
  explicit SyncState(std::unique_ptr<Connection> connection);

  std::mutex mu_;
  std::unique_ptr<Connection> conn_;  // guarded by mu_
};

}  // namespace pelm::state
