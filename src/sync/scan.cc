// The scan of the sync folder for changes no watcher event reported (made
// while the program was not running, or lost by the watcher), and the check
// that the sync folder itself is there.
#include <dirent.h>
#include <sys/stat.h>

#include <unordered_map>

#include <fmt/format.h>

#include "common/fs.h"
#include "sync/engine_internal.h"
#include "sync/hash.h"
#include "sync/sync.h"

namespace pelm::sync {

namespace fs = std::filesystem;

std::optional<LocalStat> local_stat(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return LocalStat{static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

bool SyncEngine::sync_folder_available() const {
  DIR* d = ::opendir(sync_folder_.c_str());
  if (d == nullptr) return false;
  ::closedir(d);
  return true;
}

bool SyncEngine::check_sync_folder() {
  const bool available = sync_folder_available();
  const bool was_missing = folder_missing_.exchange(!available);
  if (!available && !was_missing) {
    logger()->error("[S] Sync folder is missing or unreadable: {} — nothing is deleted or downloaded until it is back",
                    sync_folder_.string());
    progress::set_status(progress_, fmt::format("Sync folder missing: {} — sync paused", sync_folder_.string()));
  } else if (available && was_missing) {
    logger()->info("[S] Sync folder is back: {} — resuming", sync_folder_.string());
    progress::set_status(progress_, "Syncing...");
    // What happened to it meanwhile is unknown: look at every file and
    // compare with the whole server.
    request_scan();
    request_pull("*");
  }
  return available;
}

void SyncEngine::request_scan() { scan_requested_.store(true); }

std::uint64_t SyncEngine::scan_local() {
  if (!check_sync_folder()) return 0;
  if (!subscriptions_loaded_.load()) {
    logger()->warn("[S] Scan postponed: the subscribed folders are not known yet");
    request_scan();
    return 0;
  }
  scan_requested_.store(false);  // this scan serves every request so far
  std::unordered_map<std::string, state::SyncEntry> rows;
  for (auto& row : state_->get_all()) rows.emplace(row.path, std::move(row));
  std::unordered_map<std::string, state::SyncBase> bases;
  for (auto& [path, base] : state_->get_all_bases()) bases.emplace(std::move(path), std::move(base));

  std::uint64_t created = 0, modified = 0, hashed = 0;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(sync_folder_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string rel = path.lexically_relative(sync_folder_).generic_string();
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      // Refused uploads are kept out of the sync.
      if (rel == kNotUploaded) {
        it.disable_recursion_pending();
        continue;
      }
      // A folder whose deletion was not pushed yet is back.
      const auto row = rows.find(state::normalize(local_rel_to_pelm(rel)));
      if (row != rows.end() && row->second.is_dir && row->second.state == state::kLocalDeleted)
        state_->set_state(row->second.path, state::kSynced);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const std::string name = path.filename().string();
    if (name.starts_with(common::kTempPrefix) || is_temp(rel) || is_virtual_or_unauthorized(rel)) continue;
    const std::string p = local_rel_to_pelm(rel);
    const auto row = rows.find(state::normalize(p));
    if (row == rows.end()) {
      on_local_created(rel);
      logger()->info("[S] Found by scan, new: {}", p);
      ++created;
      continue;
    }
    const auto& r = row->second;
    if (r.is_dir || r.state == state::kLocalNew || r.state == state::kLocalModified) continue;
    const auto now = local_stat(path);
    if (!now) continue;
    if (r.state == state::kSynced) {
      const auto base = bases.find(r.path);
      if (base != bases.end() && base->second.local_size == now->size && base->second.local_mtime == now->mtime_ns)
        continue;  // unchanged since its hash was recorded
    }
    ++hashed;
    const auto h = hash_file(path);
    if (h && r.hash && *h == *r.hash) {
      // Same content: a deletion not pushed yet is undone by the file
      // being back; the stat is recorded so the next scan need not read it.
      if (r.state == state::kLocalDeleted) state_->set_state(r.path, state::kSynced);
      state_->set_local_stat(r.path, now->size, now->mtime_ns);
      continue;
    }
    if (h && !r.hash && r.state == state::kSynced) {
      // No reference yet: the current content becomes it.
      state_->set_hash(r.path, *h);
      state_->set_local_stat(r.path, now->size, now->mtime_ns);
      continue;
    }
    state_->upsert(r.path, false, now->size, std::nullopt, state::kLocalModified);
    logger()->info("[S] Found by scan, modified: {}", p);
    ++modified;
  }
  if (ec) logger()->warn("[S] Scan of {} ended early: {}", sync_folder_.string(), ec.message());
  logger()->info("[S] Scan: {} new, {} modified, {} files read", created, modified, hashed);
  return created + modified;
}

}  // namespace pelm::sync
