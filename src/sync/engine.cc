// Construction, subscriptions, path mapping, the sync cycle and the forwards
// of the sync engine. Pull, push and the content guards are in their own
// files.
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/log.h"
#include "sync/dialogs.h"
#include "sync/engine_internal.h"
#include "sync/sync.h"

namespace pelm::sync {

namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::seconds;

// Only stores its arguments; create normalizes the excluded folders and the remote root first.
SyncEngine::SyncEngine(std::shared_ptr<Remote> client, std::shared_ptr<state::SyncState> state,
                       fs::path sync_folder, progress::SharedProgress progress, std::string remote_root,
                       std::set<std::string> excluded, std::shared_ptr<Clock> clock,
                       std::shared_ptr<platform::commands::Runner> commands)
    : client_(std::move(client)),
      state_(std::move(state)),
      sync_folder_(std::move(sync_folder)),
      progress_(std::move(progress)),
      remote_root_(std::move(remote_root)),
      excluded_(std::move(excluded)),
      clock_(std::move(clock)),
      commands_(std::move(commands)) {}

std::shared_ptr<SyncEngine> SyncEngine::create(std::shared_ptr<Remote> client,
                                               std::shared_ptr<state::SyncState> state, fs::path sync_folder,
                                               progress::SharedProgress progress, std::string_view remote_root,
                                               const std::vector<std::string>& excluded_folders,
                                               std::shared_ptr<Clock> clock,
                                               std::shared_ptr<platform::commands::Runner> commands) {
  // Each excluded folder has its backslashes turned into '/' before trim_slashes. Duplicates
  // collapse in the set.
  std::set<std::string> excluded;
  for (std::string e : excluded_folders) {
    for (auto& c : e)
      if (c == '\\') c = '/';
    excluded.insert(trim_slashes(e));
  }
  return std::shared_ptr<SyncEngine>(new SyncEngine(std::move(client), std::move(state), std::move(sync_folder),
                                                    std::move(progress), trim_slashes(remote_root),
                                                    std::move(excluded), std::move(clock), std::move(commands)));
}

// The lock manager and the invite scanner can be set after construction from another thread, and
// each has its own mutex.
void SyncEngine::set_file_lock_mgr(std::shared_ptr<file_locks::FileLockManager> mgr) {
  std::lock_guard lock(lock_mgr_mu_);
  file_lock_mgr_ = std::move(mgr);
}

void SyncEngine::set_invite_scanner(std::shared_ptr<InviteScanner> scanner) {
  std::lock_guard lock(scanner_mu_);
  invite_scanner_ = std::move(scanner);
}

// Returns a copy of the pointer, so callers use the manager outside the lock.
std::shared_ptr<file_locks::FileLockManager> SyncEngine::lock_mgr() const {
  std::lock_guard lock(lock_mgr_mu_);
  return file_lock_mgr_;
}

// --- Subscriptions ------------------------------------------------------------

namespace {

// The local name of a subscription: its sanitized path parts, or a default
// when the path in the owner's storage is empty. Empty when a part cannot be
// made safe.
std::string subscription_name(const FileSubscription& sub, bool is_file) {
  // With an empty path, a folder is named 'Files' and a file gets the sanitized last part of its
  // raw path, or 'file' when that part is empty.
  if (sub.path.empty()) {
    if (!is_file) return "Files";
    const std::string last = sanitize_dir_name(last_part(sub.raw));
    return last.empty() ? "file" : last;
  }
  std::string name;
  std::string_view rest = sub.path;
  // Sanitizes each '/'-separated part on its own. Any part that sanitizes to empty discards the
  // whole name, and refresh_subscriptions then skips the subscription.
  while (true) {
    const auto slash = rest.find('/');
    const std::string part = sanitize_dir_name(rest.substr(0, slash));
    if (part.empty()) return {};
    if (!name.empty()) name += "/";
    name += part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return name;
}

// A failed query or an empty rights string counts as writable. Otherwise read-only means neither
// 'w' nor 'i' appears, so 'lr' is read-only and 'lrw' is not.
bool rights_read_only(const Result<std::string>& rights) {
  if (!rights || rights->empty()) return false;
  return rights->find('w') == std::string::npos && rights->find('i') == std::string::npos;
}

}  // namespace

Status SyncEngine::refresh_subscriptions() {
  auto subs = client_->file_sub_list();
  if (!subs) return std::unexpected(subs.error());
  // Read-only flags already known are kept by remote path. A flag set by
  // mark_subscription_read_only therefore survives a refresh, and rights are queried only for new
  // subscriptions.
  std::map<std::string, bool> old_read_only;
  {
    std::lock_guard lock(subs_mu_);
    for (const auto& s : subscriptions_) old_read_only.emplace(s.remote, s.read_only);
  }
  std::vector<SubscribedFolder> fresh;
  for (const auto& sub : *subs) {
    bool is_file = false;
    // A subscription is a single file when listing it returns exactly one entry that is not a
    // directory and whose name equals the raw path.
    if (auto listing = client_->file_list(sub.raw); listing && listing->size() == 1)
      is_file = !(*listing)[0].is_dir && (*listing)[0].name == sub.raw;
    bool read_only = false;
    if (auto it = old_read_only.find(sub.raw); it != old_read_only.end())
      read_only = it->second;
    else
      read_only = rights_read_only(client_->get_my_rights(sub.raw));
    const std::string owner = sanitize_dir_name(sub.owner);
    const std::string name = subscription_name(sub, is_file);
    if (owner.empty() || name.empty()) {
      logger()->warn("[S] Skipping subscription with an unusable name: {}", sub.raw);
      continue;
    }
    SubscribedFolder folder{sub.raw, owner + "/" + name, read_only, is_file};
    // Never re-create a sync folder that has gone: its absence is what
    // keeps the engine from syncing an empty tree.
    if (sync_folder_available()) {
      PauseWatcher pause(*pause_watcher_);
      // A file subscription only needs its owner's directory, while a folder gets owner/name.
      // Creation runs with the watcher paused for as long as `pause` lives.
      common::create_dirs(sync_folder_ / (is_file ? owner : folder.local));
    }
    fresh.push_back(std::move(folder));
  }
  {
    // The list is replaced whole, so readers of subscriptions_snapshot see either the old set or
    // the new one, never a mix.
    std::lock_guard lock(subs_mu_);
    subscriptions_ = std::move(fresh);
  }
  // Set only after a successful listing. A failed file_sub_list returns earlier and leaves the old
  // list in place.
  subscriptions_loaded_.store(true);
  return {};
}

std::vector<SubscribedFolder> SyncEngine::subscriptions_snapshot() const {
  std::lock_guard lock(subs_mu_);
  return subscriptions_;
}

// Only paths starting with '~' belong to subscriptions. The first matching subscription decides,
// and any other path is writable.
bool SyncEngine::is_read_only(std::string_view p) const {
  if (!p.starts_with('~')) return false;
  std::lock_guard lock(subs_mu_);
  for (const auto& s : subscriptions_)
    if (subscription_matches(s, p)) return s.read_only;
  return false;
}

// Marks only the first matching subscription, and logs outside the lock only when the flag
// actually changed.
void SyncEngine::mark_subscription_read_only(std::string_view p) {
  if (!p.starts_with('~')) return;
  std::string marked;
  {
    std::lock_guard lock(subs_mu_);
    for (auto& s : subscriptions_) {
      if (!subscription_matches(s, p)) continue;
      if (!s.read_only) {
        s.read_only = true;
        marked = s.remote;
      }
      break;
    }
  }
  if (!marked.empty()) logger()->info("[S] Marking subscription read-only after permission denied: {}", marked);
}

bool SyncEngine::is_virtual_or_unauthorized(std::string_view rel) const {
  return sync::is_virtual_or_unauthorized(rel, subscriptions_snapshot());
}

// Paths without '~' are mapped with no subscriptions. An empty relative path maps to the sync
// folder itself.
fs::path SyncEngine::pelm_to_local(std::string_view p) const {
  std::string rel;
  if (p.starts_with('~')) {
    rel = pelm_to_local_rel(p, subscriptions_snapshot(), remote_root_);
  } else {
    rel = pelm_to_local_rel(p, {}, remote_root_);
  }
  return rel.empty() ? sync_folder_ : sync_folder_ / rel;
}

std::string SyncEngine::local_rel_to_pelm(std::string_view rel) const {
  return sync::local_rel_to_pelm(rel, subscriptions_snapshot(), remote_root_);
}

// --- Cycle --------------------------------------------------------------------

void SyncEngine::request_pull(std::string_view key) {
  // Keys collect in a set, so repeated requests for one key before the next pass count once. The
  // key '*' asks for a full pull.
  std::lock_guard lock(requests_mu_);
  pull_requests_.emplace(key);
}

void SyncEngine::update_storage() {
  // A failed query leaves the storage figures as they were.
  if (auto t = client_->dir_info(""))
    progress::set_storage(progress_, t->bytes_used, t->bytes_limit, t->files, t->files_limit);
}

void SyncEngine::notify(std::string_view message) { notify_user(*commands_, message); }

bool SyncEngine::start_phase() {
  // Returns false without doing anything while the sync folder is missing, so loop_pass tries
  // again on a later tick.
  if (!check_sync_folder()) return false;
  progress::set_status(progress_, "Syncing...");
  if (auto r = refresh_subscriptions(); r) {
    const auto subs = subscriptions_snapshot();
    logger()->info("[S] {} subscribed folder(s)", subs.size());
    for (const auto& s : subs)
      logger()->info("[S]   {} -> {} ({})", s.remote, s.local, s.read_only ? "read-only" : "read-write");
  } else {
    logger()->warn("[S] refresh_subscriptions: {}", r.error().message);
  }
  // Changes made while the program was not running become pending rows
  // before anything from the server may replace them.
  scan_requested_.store(false);
  scan_local();
  // A failed pull is only logged; the other pulls and download_all still run.
  if (auto r = pull_remote(remote_root_); !r) logger()->error("[S] Initial pull: {}", r.error().message);
  for (const auto& s : subscriptions_snapshot())
    if (auto r = pull_subscription(s); !r) logger()->error("[S] Initial pull of {}: {}", s.remote, r.error().message);
  download_all();
  update_storage();
  return true;
}

void SyncEngine::download_all() {
  std::vector<state::SyncEntry> files;
  // Only file rows are fetched; directories are not downloaded here.
  for (auto& row : state_->get_all())
    if (!row.is_dir) files.push_back(std::move(row));
  const std::uint64_t n = files.size();
  progress::begin(progress_, n, fmt::format("Downloading {} files...", n));
  logger()->info("[S] Downloading {} files...", n);
  std::uint64_t count = 0;
  for (const auto& row : files) {
    const fs::path local = pelm_to_local(row.path);
    std::error_code ec;
    const auto size = fs::is_regular_file(local, ec) ? fs::file_size(local, ec) : 0;
    // A regular local file of nonzero size counts as done without a download.
    if (!ec && size > 0) {
      progress::done_file(progress_, row.path);
      ++count;
      continue;
    }
    // Only rows the engine considers synced are fetched: a local change
    // (for instance a deletion not pushed yet) is the push's to handle.
    if (row.state != state::kSynced) continue;
    common::create_dirs(local.parent_path());
    progress::sync_file(progress_, row.path, true);
    // A failed download is not counted, so `count` can end below `n`.
    if (download_file(row.path, local)) {
      progress::done_file(progress_, row.path);
      ++count;
    }
  }
  logger()->info("[S] Downloaded {}/{}", count, n);
  progress::finish(progress_, fmt::format("✓ {} files synced", count));
  logger()->info("[S] Ready — {} files", count);
}

// What loop_pass keeps between ticks: when subscriptions were last refreshed, when the last full
// pull and the last local scan ran, the session generation already seen, and whether the start
// phase has run.
struct SyncEngine::LoopState {
  Clock::SteadyTime last_refresh;
  Clock::SteadyTime last_full_pull;
  std::uint64_t last_generation = 0;
  Clock::SteadyTime last_scan;
  bool started = false;  // the start phase ran (it waits for the sync folder)
};

void SyncEngine::run(const Flag& stop) {
  try {
    const bool started = start_phase();
    const auto now = clock_->steady_now();
    // All timers start at this moment, so the first refresh, full pull and periodic scan come only
    // after their full periods. The current generation is stored so the first pass does not look
    // like a new session.
    LoopState ls{now, now, client_->session_generation(), now, started};
    while (true) {
      clock_->sleep_for(kTick);
      // The stop flag is checked once per tick, after the sleep, so stopping can take up to kTick.
      if (stop->load()) break;
      loop_pass(ls);
    }
  } catch (const std::exception& e) {
    logger()->error("[S] Sync thread ended: {}", e.what());
  }
}

void SyncEngine::loop_pass(LoopState& ls) {
  // Each pass does nothing while the sync folder is missing.
  if (!check_sync_folder()) return;
  if (!ls.started) {
    // The sync folder was missing at start; now it is here.
    ls.started = start_phase();
    // The scan timer restarts because start_phase has just scanned.
    ls.last_scan = clock_->steady_now();
    return;
  }
  // A requested scan runs on the next pass, and other scans every kScanPeriod. exchange reads the
  // request and clears it in one step.
  if (scan_requested_.exchange(false) || clock_->steady_now() - ls.last_scan >= kScanPeriod) {
    ls.last_scan = clock_->steady_now();
    scan_local();
  }
  // Without a connection and a successful relogin, the pass ends after the scan, so local changes
  // are still scanned while offline.
  if (!client_->is_connected() && !client_->try_relogin()) return;
  // A changed session generation queues a full pull through the same request set that other pulls
  // use.
  if (const auto gen = client_->session_generation(); gen != ls.last_generation) {
    logger()->info("[S] New session — full resync");
    request_pull("*");
    ls.last_generation = gen;
  }
  if (duration_cast<seconds>(clock_->steady_now() - ls.last_refresh) >= kSubscriptionRefresh) {
    ls.last_refresh = clock_->steady_now();
    if (auto r = refresh_subscriptions(); !r) logger()->warn("[S] refresh_subscriptions: {}", r.error().message);
  }
  // The full-pull period depends on push_active_, which is read anew on each pass.
  const auto period = push_active_->load() ? kFullPullPeriodWithPush : kFullPullPeriod;
  const bool due = duration_cast<seconds>(clock_->steady_now() - ls.last_full_pull) >= period;
  // Before a full pull is due, the pass ends unless pulls were requested. When some were, it waits
  // kBatchWait so requests arriving meanwhile join the same batch.
  if (!due) {
    {
      std::lock_guard lock(requests_mu_);
      if (pull_requests_.empty()) return;
    }
    clock_->sleep_for(kBatchWait);
  }
  std::set<std::string> taken;
  {
    std::lock_guard lock(requests_mu_);
    // Swapping takes all pending requests at once and leaves the set empty for new ones.
    taken.swap(pull_requests_);
  }
  bool full = taken.contains("*");
  if (due) {
    full = true;
    ls.last_full_pull = clock_->steady_now();
  }
  // Local changes are pushed before any pull in the same pass.
  if (const auto n = push_local(); n > 0) {
    const std::string text = fmt::format("↑ {} uploaded", n);
    progress::finish(progress_, text);
    notify(text);
  }
  // The own tree is pulled on a full pass or when a request names the canonical user. Each
  // subscription below is pulled on a full pass or when its owner was requested.
  if (full || taken.contains(client_->canonical_username())) {
    if (auto r = pull_remote(remote_root_); !r) {
      logger()->error("[S] Pull: {}", r.error().message);
    } else if (*r > 0) {
      const std::string text = fmt::format("↓ {} updated", *r);
      progress::finish(progress_, text);
      notify(text);
    }
  }
  for (const auto& s : subscriptions_snapshot()) {
    if (!full && !taken.contains(owner_of(s.remote))) continue;
    if (auto r = pull_subscription(s); !r)
      logger()->warn("[S] Pull {}: {}", s.remote, r.error().message);
    else if (*r > 0)
      progress::finish(progress_, fmt::format("↓ {} from {}", *r, s.local));
  }
  update_storage();
}

void SyncEngine::quick_sync() {
  // Only one quick sync runs at a time; a call made while one is busy returns at once. The flag is
  // cleared after the push or after a caught exception.
  if (quick_sync_busy_.exchange(true)) return;
  try {
    clock_->sleep_for(kQuickSyncDelay);
    if (const auto n = push_local(); n > 0) progress::finish(progress_, fmt::format("↑ {} uploaded", n));
  } catch (const std::exception& e) {
    logger()->error("[S] quick_sync: {}", e.what());
  }
  quick_sync_busy_.store(false);
}

// --- Invitations ------------------------------------------------------------

namespace {
IoError no_scanner() { return IoError::other("invite scanner not initialized"); }
}  // namespace

std::vector<ShareInvite> SyncEngine::pending_invites() {
  std::lock_guard lock(scanner_mu_);
  // Without a scanner there are no invites.
  return invite_scanner_ ? invite_scanner_->pending() : std::vector<ShareInvite>{};
}

Status SyncEngine::dismiss_invite(std::string_view id) {
  std::shared_ptr<InviteScanner> scanner;
  {
    std::lock_guard lock(scanner_mu_);
    // The scanner is copied out under the lock, so dismiss and accept run without holding it.
    scanner = invite_scanner_;
  }
  if (!scanner) return std::unexpected(no_scanner());
  return scanner->dismiss(id);
}

Status SyncEngine::accept_invite(std::string_view id) {
  std::shared_ptr<InviteScanner> scanner;
  {
    std::lock_guard lock(scanner_mu_);
    scanner = invite_scanner_;
  }
  if (!scanner) return std::unexpected(no_scanner());
  auto path = scanner->accept(id);
  if (!path) return std::unexpected(path.error());
  logger()->info("[S] Accepted invite, refreshing subscriptions for {}", *path);
  // Subscriptions are refreshed so the accepted path can be found among them; a failed refresh is
  // only logged.
  if (auto r = refresh_subscriptions(); !r)
    logger()->warn("[S] refresh_subscriptions after accept: {}", r.error().message);
  Result<std::uint64_t> pulled = 0;
  bool found = false;
  for (const auto& s : subscriptions_snapshot()) {
    if (s.remote != *path) continue;
    found = true;
    pulled = pull_subscription(s);
    break;
  }
  // When no subscription has the accepted path, it is pulled as a plain remote path. A failed pull
  // is only logged, and the accept still returns success.
  if (!found) pulled = pull_remote(*path);
  if (!pulled) logger()->warn("[S] pull after accept failed: {}", pulled.error().message);
  return {};
}

// --- Locks ------------------------------------------------------------------

std::expected<void, file_locks::AcquireError> SyncEngine::try_lock_file(std::string_view p) {
  auto mgr = lock_mgr();
  // Without a manager no lock can be taken, and this is reported as an error, whereas
  // release_file_lock then does nothing.
  if (!mgr) return std::unexpected(file_locks::AcquireError::other("file lock mgr not set"));
  return mgr->try_acquire(p);
}

void SyncEngine::release_file_lock(std::string_view p) {
  auto mgr = lock_mgr();
  if (!mgr) return;
  if (auto r = mgr->release(p); !r) logger()->warn("[S] release_file_lock {}: {}", p, r.error().message);
}

}  // namespace pelm::sync
