// Pull: brings server changes into the sync folder, folder by folder.
#include <fmt/format.h>

#include "common/fs.h"
#include "obfuscate/obfuscate.h"
#include "sync/engine_internal.h"
#include "sync/sync.h"

namespace pelm::sync {

namespace fs = std::filesystem;

namespace {

PELM_SCRAMBLED(SHARED_FILE_NOT_LISTED, 35, "shared file is missing from listing");

bool is_local_state(std::string_view s) {
  return s == state::kLocalNew || s == state::kLocalModified || s == state::kLocalDeleted;
}

// Any other stamp is a change: a file moved over another on the server
// keeps its own, possibly older, stamp.
bool stamp_changed(std::string_view entry, std::string_view stored) { return entry != stored; }

std::string join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

}  // namespace

// The store rows of one pull call, read once and grouped by parent folder,
// so the removal step of each folder reads only that folder's rows. Rows
// added during the call belong to listed entries (they are in `seen`); rows
// picked for removal are read again before anything is removed.
struct SyncEngine::PullPass {
  bool loaded = false;
  std::map<std::string, std::vector<state::SyncEntry>, std::less<>> by_parent;

  const std::vector<state::SyncEntry>& children(std::string_view dir, state::SyncState& st) {
    if (!loaded) {
      for (auto& row : st.get_all()) {
        std::string parent(parent_of(row.path));
        by_parent[parent].push_back(std::move(row));
      }
      loaded = true;
    }
    static const std::vector<state::SyncEntry> kNone;
    auto it = by_parent.find(dir);
    return it == by_parent.end() ? kNone : it->second;
  }
};

bool SyncEngine::is_excluded(std::string_view rel) const {
  for (const auto& e : excluded_)
    if (!e.empty() && is_at_or_below(rel, e)) return true;
  return false;
}

namespace {
IoError folder_missing() { return IoError::other("the sync folder is missing or unreadable"); }
}  // namespace

Result<std::uint64_t> SyncEngine::pull_remote(std::string_view dir) {
  // Nothing is written into, or removed from, a sync folder that is gone.
  if (!check_sync_folder()) return std::unexpected(folder_missing());
  PullPass pass;
  return pull_dir(dir, pass);
}

Result<std::uint64_t> SyncEngine::pull_dir(std::string_view dir, PullPass& pass) {
  auto entries = client_->file_list(dir);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> seen;
  std::uint64_t count = 0;
  for (const auto& e : *entries) {
    if (!is_safe_name(e.name)) {
      logger()->warn("[S] Skipping unsafe name from the server in '{}': {:?}", dir, e.name);
      continue;
    }
    const std::string rel = join(dir, e.name);
    if (is_temp(rel) || rel == kNotUploaded) continue;
    if (dir == "private" && (e.name.starts_with("kelpo-") || e.name == "logs" || e.name == "index")) continue;
    if (dir.empty() && rel.starts_with('~')) continue;
    if (is_excluded(rel)) {
      purge_excluded(rel);
      continue;
    }
    const fs::path local = pelm_to_local(rel);
    // Never let the server write into the folder of refused uploads.
    if (local.lexically_relative(sync_folder_) == kNotUploaded) continue;
    seen.insert(rel);
    const auto row = state_->get(rel);
    if (e.is_dir) {
      if (!row) {
        state_->upsert(rel, true, static_cast<std::int64_t>(e.size), e.modified, state::kSynced);
        common::create_dirs(local);
      }
      auto sub = pull_dir(rel, pass);
      if (!sub) return sub;
      count += *sub;
      continue;
    }
    if (!row) {
      state_->upsert(rel, false, static_cast<std::int64_t>(e.size), e.modified, state::kSynced);
      progress::sync_file(progress_, rel, true);
      if (auto r = download_file(rel, local); !r) {
        // Without the row the next pull tries again (it would otherwise
        // wait for the repair download of the next start).
        state_->remove(rel);
        return std::unexpected(r.error());
      }
      state_->set_synced_stamp(rel, e.modified);
      progress::done_file(progress_, rel);
      ++count;
      continue;
    }
    if (row->state != state::kSynced) continue;
    std::error_code ec;
    if (!row->modified && fs::exists(fs::symlink_status(local, ec))) {
      state_->upsert(rel, false, static_cast<std::int64_t>(e.size), e.modified, state::kSynced);
      state_->set_synced_stamp(rel, e.modified);
      continue;
    }
    // A stamp never seen, or no local copy to keep: fetch the server's.
    if (!row->modified || stamp_changed(e.modified, *row->modified)) {
      progress::sync_file(progress_, rel, true);
      if (auto r = download_file(rel, local); !r) return std::unexpected(r.error());
      progress::done_file(progress_, rel);
      state_->upsert(rel, false, static_cast<std::int64_t>(e.size), e.modified, state::kSynced);
      state_->set_synced_stamp(rel, e.modified);
      logger()->info("[S] Updated: {}", rel);
      ++count;
    }
  }
  if (!seen.empty()) count += remove_missing(dir, seen, pass);
  return count;
}

std::uint64_t SyncEngine::remove_missing(std::string_view dir, const std::set<std::string>& seen, PullPass& pass) {
  std::size_t known = seen.size();
  std::vector<std::string> missing;
  for (const auto& row : pass.children(dir, *state_)) {
    if (seen.contains(row.path)) continue;
    ++known;
    if (!is_local_state(row.state)) missing.push_back(row.path);
  }
  if (missing.empty()) return 0;
  if (known >= kMassDeletionMinKnown && missing.size() >= known / 2) {
    logger()->warn("[S] Skipping mass deletion: {} of {} files missing from server in '{}'", missing.size(), known,
                   dir);
    return 0;
  }
  std::uint64_t count = 0;
  for (const auto& path : missing) {
    // The row may have changed since the pass read it (a local edit).
    const auto row = state_->get(path);
    if (!row || is_local_state(row->state)) continue;
    const fs::path local = pelm_to_local(path);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(local, ec))) {
      if (!may_replace_local(path, local, std::nullopt, "deleted on the server")) continue;
      fs::remove_all(local, ec);
      logger()->info("[S] Removed (deleted on server): {}", path);
      ++count;
    }
    if (row->is_dir)
      state_->remove_prefix(path);
    else
      state_->remove(path);
  }
  return count;
}

void SyncEngine::purge_excluded(std::string_view rel) {
  const fs::path local = pelm_to_local(rel);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(local, ec))) {
    PauseWatcher pause(*pause_watcher_);
    if (!may_replace_local(rel, local, std::nullopt, "excluded from sync")) return;
    fs::remove_all(local, ec);
    logger()->info("[S] Excluded from sync (removed local copy, kept on server): {}", rel);
  }
  state_->remove_prefix(rel);
}

Result<std::uint64_t> SyncEngine::pull_subscription(const SubscribedFolder& s) {
  if (!check_sync_folder()) return std::unexpected(folder_missing());
  if (!s.is_file) return pull_remote(s.remote);
  return pull_file_subscription(s);
}

Result<std::uint64_t> SyncEngine::pull_file_subscription(const SubscribedFolder& s) {
  auto entries = client_->file_list(s.remote);
  if (!entries) return std::unexpected(entries.error());
  const FileEntry* entry = nullptr;
  for (const auto& e : *entries)
    if (!e.is_dir && e.name == s.remote) {
      entry = &e;
      break;
    }
  if (!entry) return std::unexpected(IoError::other(SHARED_FILE_NOT_LISTED.str()));
  const fs::path local = sync_folder_ / s.local;
  const auto row = state_->get(s.remote);
  const bool fetch =
      !row || (row->state == state::kSynced && (!row->modified || stamp_changed(entry->modified, *row->modified)));
  if (!fetch) return 0;
  state_->upsert(s.remote, false, static_cast<std::int64_t>(entry->size), entry->modified, state::kSynced);
  progress::sync_file(progress_, s.remote, true);
  if (auto r = download_file(s.remote, local); !r) {
    if (!row) state_->remove(s.remote);
    return std::unexpected(r.error());
  }
  state_->set_synced_stamp(s.remote, entry->modified);
  progress::done_file(progress_, s.remote);
  if (row) logger()->info("[S] Updated (shared file): {}", s.remote);
  return 1;
}

bool SyncEngine::was_recently_downloaded(std::string_view p) {
  {
    std::lock_guard lock(recent_mu_);
    auto it = recent_downloads_.find(p);
    if (it == recent_downloads_.end()) return false;
    if (std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - it->second) >= kRecentDownload) {
      recent_downloads_.erase(it);
      return false;
    }
  }
  logger()->debug("[S] Ignoring watcher event for recently downloaded: {}", p);
  return true;
}

}  // namespace pelm::sync
