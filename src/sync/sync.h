// The sync engine: keeps the local sync folder and the server's file storage
// in step. It maps server paths to local paths, keeps the list of other
// users' folders this account subscribed to, runs the sync cycle (pull on a
// timer or on request, push of recorded local changes), turns watcher events
// into store rows and forwards lock and invitation requests.
//
// Thread-safety: every public method may be called from any thread. `run`
// runs on the sync thread; `quick_sync` on short-lived threads; the event
// handlers on the watcher's thread; snapshots on the main thread. Each mutex
// guards one field, is held only for short copies or updates and never
// across a server request, except the lock-manager slot (held while the lock
// manager is asked, which may contact the server) and the scanner slot
// (held while the scanner builds its pending list). No engine mutex is taken
// while another is held.
// Ownership: created once by `create` and shared; it shares the client, the
// store, the progress record, the clock and the command runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/io_error.h"
#include "file_locks/file_locks.h"
#include "platform/commands.h"
#include "progress/progress.h"
#include "state/state.h"
#include "sync/invites.h"
#include "sync/paths.h"
#include "sync/remote.h"

namespace pelm::sync {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr auto kTick = std::chrono::milliseconds(500);
inline constexpr auto kBatchWait = std::chrono::milliseconds(800);
inline constexpr auto kFullPullPeriod = std::chrono::seconds(10);
inline constexpr auto kFullPullPeriodWithPush = std::chrono::seconds(300);
inline constexpr auto kSubscriptionRefresh = std::chrono::seconds(60);
inline constexpr auto kQuickSyncDelay = std::chrono::seconds(2);
inline constexpr auto kRecentDownload = std::chrono::seconds(5);
inline constexpr auto kNewLogInterval = std::chrono::seconds(10);
// Mass-deletion guard: with at least this many known rows in a folder, a
// listing missing half of them or more removes nothing.
inline constexpr std::size_t kMassDeletionMinKnown = 6;
// The scan of the sync folder for changes no watcher event reported runs at
// start, after lost events, and at least this often.
inline constexpr auto kScanPeriod = std::chrono::hours(1);

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  // `remote_root` loses its leading and trailing "/"; each excluded folder
  // gets "/" for "\" and loses leading and trailing "/".
  static std::shared_ptr<SyncEngine> create(std::shared_ptr<Remote> client, std::shared_ptr<state::SyncState> state,
                                            std::filesystem::path sync_folder, progress::SharedProgress progress,
                                            std::string_view remote_root,
                                            const std::vector<std::string>& excluded_folders,
                                            std::shared_ptr<Clock> clock = real_clock(),
                                            std::shared_ptr<platform::commands::Runner> commands =
                                                platform::commands::system_runner());

  void set_file_lock_mgr(std::shared_ptr<file_locks::FileLockManager> mgr);
  void set_invite_scanner(std::shared_ptr<InviteScanner> scanner);
  // Set while the engine itself changes local items; the watcher drops events.
  const Flag& pause_watcher() const { return pause_watcher_; }
  // Set by the notify hub client while registered: full pulls every 300 s.
  const Flag& push_active() const { return push_active_; }

  const std::filesystem::path& sync_folder() const { return sync_folder_; }
  const std::string& remote_root() const { return remote_root_; }
  const std::set<std::string>& excluded() const { return excluded_; }

  // --- Cycle ----------------------------------------------------------------
  // Start phase, then the loop; returns once `stop` is set.
  void run(const Flag& stop);
  // Pushes once after a short delay; a call while one runs returns at once.
  void quick_sync();
  // Keys: "*" (everything), an owner's account name, or the own canonical name.
  void request_pull(std::string_view key);
  // Passes the storage totals to the progress record; failures are ignored.
  void update_storage();
  // Asks the sync thread to scan the sync folder before its next push (the
  // watcher lost events).
  void request_scan();
  // Records every file of the sync folder whose content is not what the
  // store knows as synced: a file without a row as created, a synced row's
  // file with other content as modified. Size and modification time are
  // checked first; a file is read only when they differ from the ones
  // recorded with its hash. Returns the number of changes recorded.
  std::uint64_t scan_local();
  // False while the sync folder is missing or cannot be read; the engine
  // then deletes nothing on the server and writes nothing locally.
  bool sync_folder_available() const;
  bool sync_folder_missing() const { return folder_missing_.load(); }

  // --- Subscriptions --------------------------------------------------------
  Status refresh_subscriptions();
  std::vector<SubscribedFolder> subscriptions_snapshot() const;
  bool is_read_only(std::string_view pelm_path) const;
  void mark_subscription_read_only(std::string_view pelm_path);
  bool is_virtual_or_unauthorized(std::string_view rel) const;

  // --- Paths ----------------------------------------------------------------
  std::filesystem::path pelm_to_local(std::string_view pelm_path) const;
  std::string local_rel_to_pelm(std::string_view rel) const;

  // --- Invitations (forwards to the scanner) ---------------------------------
  std::vector<ShareInvite> pending_invites();
  Status dismiss_invite(std::string_view id);
  Status accept_invite(std::string_view id);

  // --- Pull -----------------------------------------------------------------
  // Local changes made (downloads plus local removals), or the first error.
  Result<std::uint64_t> pull_remote(std::string_view dir);
  Result<std::uint64_t> pull_subscription(const SubscribedFolder& s);
  // Fetches one file into a temporary file beside `local` and renames it
  // into place once complete; records its hash and the download mark first.
  Status download_file(std::string_view pelm_path, const std::filesystem::path& local);
  // True while a download of `pelm_path` is less than 5 s old.
  bool was_recently_downloaded(std::string_view pelm_path);

  // --- Push and local events (paths relative to the sync folder) -------------
  void on_local_created(std::string_view rel);
  void on_local_modified(std::string_view rel);
  void on_local_deleted(std::string_view rel);
  // Server changes made (uploads and deletions).
  std::uint64_t push_local();
  // Moves `local` into "not uploaded" (a numbered name when the name is
  // taken) and drops the row of `pelm_path`. False when the move failed.
  bool move_to_not_uploaded(const std::filesystem::path& local, std::string_view pelm_path);

  // --- Locks ----------------------------------------------------------------
  std::expected<void, file_locks::AcquireError> try_lock_file(std::string_view pelm_path);
  void release_file_lock(std::string_view pelm_path);

 private:
  SyncEngine(std::shared_ptr<Remote> client, std::shared_ptr<state::SyncState> state,
             std::filesystem::path sync_folder, progress::SharedProgress progress, std::string remote_root,
             std::set<std::string> excluded, std::shared_ptr<Clock> clock,
             std::shared_ptr<platform::commands::Runner> commands);

  struct PullPass;    // per-call cache of store rows by folder (pull.cc)
  struct ServerView;  // per-push cache of server listings by folder (guard.cc)
  class PauseWatcher;

  // Start phase of `run`; false when the sync folder is not available.
  bool start_phase();
  // Checks the sync folder, logging and showing each change of its
  // availability once. True while it is available.
  bool check_sync_folder();
  void download_all();
  // One pass of the loop; updates the timers it is given.
  struct LoopState;
  void loop_pass(LoopState& ls);

  Result<std::uint64_t> pull_dir(std::string_view dir, PullPass& pass);
  Result<std::uint64_t> pull_file_subscription(const SubscribedFolder& s);
  void purge_excluded(std::string_view rel);
  std::uint64_t remove_missing(std::string_view dir, const std::set<std::string>& seen, PullPass& pass);
  bool is_excluded(std::string_view rel) const;

  // Push phases. Uploads are collected by listed folder (path and size
  // uploaded) so their stamps are read back with one listing per folder.
  using Uploads = std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>>;
  std::uint64_t push_new(ServerView& view, Uploads& uploads);
  std::uint64_t push_modified(ServerView& view, Uploads& uploads);
  std::uint64_t push_deleted(ServerView& view);
  // Widens each pending folder deletion to the rows below it whose local
  // item is gone too (a folder moved away reports only itself).
  void widen_folder_deletions();
  void read_back_stamps(const Uploads& uploads, ServerView& view);
  enum class UploadOutcome { Done, Same, Kept, Left };
  UploadOutcome upload_row(const state::SyncEntry& row, ServerView& view, Uploads& uploads);
  // Creates the server folders above `pelm_path` that are missing.
  void create_remote_parents(std::string_view pelm_path);
  // Records the local file's size and modification time beside its hash.
  void record_local_stat(std::string_view pelm_path, const std::filesystem::path& local);
  // True when the server folder holds items this push did not delete.
  Result<bool> remote_folder_keeps(std::string_view dir, ServerView& view, const std::set<std::string>& gone);
  void keep_remote_folder(std::string_view dir);
  // Brings back a file whose deletion was refused because it changed on
  // the server.
  void restore_changed(const state::SyncEntry& row, const FileEntry& entry);
  // The folder whose listing shows `pelm_path` and the name it has there:
  // its parent and last part, or for a subscribed single file the full
  // path twice (such a file is listed by itself).
  std::string listing_dir(std::string_view pelm_path) const;
  std::string listing_name(std::string_view pelm_path) const;
  void restore_locked(const state::SyncEntry& row, const std::string& owner);

  // --- The two places that decide about destroying content -------------------
  // Before a local file or folder is replaced or deleted by a pull: keeps
  // content that was never synced (moves it into "not uploaded") and says
  // whether the replacement may go ahead.
  bool may_replace_local(std::string_view pelm_path, const std::filesystem::path& local,
                         const std::optional<std::string>& incoming_hash, std::string_view why);
  // Before a server file is overwritten or deleted by a push: the holder of
  // another user's lock on it, if any (checking with the server for deletes).
  struct RemoteVerdict {
    bool allowed = true;
    bool deferred = false;      // the check itself failed temporarily
    std::string holder;         // set when locked by another user
    std::string error;          // the deferred error text
  };
  RemoteVerdict may_change_remote(std::string_view pelm_path, bool is_delete);
  // Before a server file is overwritten or deleted by a push: whether the
  // server still has the version this client last synced. `local` is the
  // file about to be uploaded (empty for a delete).
  enum class ServerCheck {
    Proceed,   // unchanged since the last sync, or absent: go ahead
    Same,      // the server already holds exactly the local content
    Absent,    // (deletes) nothing left to delete
    Conflict,  // someone else changed it: keep both versions
    Deferred,  // the check itself failed temporarily
  };
  struct ServerVerdict {
    ServerCheck check = ServerCheck::Proceed;
    std::optional<FileEntry> entry;  // the server's item, when listed
    std::string error;               // the deferred error text
  };
  ServerVerdict check_server_version(std::string_view pelm_path, ServerView& view, const std::filesystem::path& local);
  // The server's item at `pelm_path`, from the view's listing of its folder.
  Result<std::optional<FileEntry>> server_entry(std::string_view pelm_path, ServerView& view);

  // Moves a local file into "not uploaded" under a free name.
  std::optional<std::filesystem::path> move_aside(const std::filesystem::path& local);
  void notify(std::string_view message);
  std::shared_ptr<file_locks::FileLockManager> lock_mgr() const;

  const std::shared_ptr<Remote> client_;
  const std::shared_ptr<state::SyncState> state_;
  const std::filesystem::path sync_folder_;
  const progress::SharedProgress progress_;
  const std::string remote_root_;
  const std::set<std::string> excluded_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<platform::commands::Runner> commands_;
  const Flag pause_watcher_ = std::make_shared<std::atomic<bool>>(false);
  const Flag push_active_ = std::make_shared<std::atomic<bool>>(false);

  std::mutex new_log_mu_;
  std::map<std::string, Clock::SteadyTime, std::less<>> new_log_times_;  // guarded by new_log_mu_
  std::mutex recent_mu_;
  std::map<std::string, Clock::SteadyTime, std::less<>> recent_downloads_;  // guarded by recent_mu_
  mutable std::mutex lock_mgr_mu_;
  std::shared_ptr<file_locks::FileLockManager> file_lock_mgr_;  // guarded by lock_mgr_mu_
  mutable std::mutex subs_mu_;
  std::vector<SubscribedFolder> subscriptions_;  // guarded by subs_mu_
  std::mutex scanner_mu_;
  std::shared_ptr<InviteScanner> invite_scanner_;  // guarded by scanner_mu_
  std::mutex requests_mu_;
  std::set<std::string> pull_requests_;  // guarded by requests_mu_
  std::atomic<bool> quick_sync_busy_{false};
  std::atomic<bool> scan_requested_{false};
  // Until the subscription list has been read once, a path in an owner's
  // folder would map as an own file: the scan waits for it.
  std::atomic<bool> subscriptions_loaded_{false};
  std::atomic<bool> folder_missing_{false};
};

}  // namespace pelm::sync
