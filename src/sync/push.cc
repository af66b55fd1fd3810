// Push and local events: watcher events become store rows in a local state;
// push_local turns those rows into server changes.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "sync/dialogs.h"
#include "sync/engine_internal.h"
#include "sync/hash.h"
#include "sync/sync.h"
#include "tolma/protocol.h"

namespace pelm::sync {

namespace fs = std::filesystem;

namespace {

enum class ErrorClass { Deferred, AccessRefused, ServerLock, Other };

ErrorClass classify(const IoError& e) {
  if (e.is_temporary()) return ErrorClass::Deferred;
  if (e.message.find(tolma::proto::ERR_ACCESS_RIGHT.str()) != std::string::npos) return ErrorClass::AccessRefused;
  if (e.message.find(tolma::proto::ERR_LOCKED.str()) != std::string::npos) return ErrorClass::ServerLock;
  return ErrorClass::Other;
}

std::int64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

// --- Local events -------------------------------------------------------------

void SyncEngine::on_local_created(std::string_view rel) {
  // Temporary names (including everything in "not uploaded") never become rows.
  if (rel.empty() || is_temp(rel) || is_virtual_or_unauthorized(rel)) return;
  const std::string p = local_rel_to_pelm(rel);
  if (was_recently_downloaded(p)) return;
  const fs::path local = sync_folder_ / rel;
  std::error_code ec;
  const auto st = fs::status(local, ec);
  if (ec || !fs::exists(st)) return;
  const bool is_dir = fs::is_directory(st);
  if (!is_dir) record_new_parents(rel);
  state_->upsert(p, is_dir, is_dir ? 0 : file_size_or_zero(local), std::nullopt, state::kLocalNew);
  if (is_dir) return;
  bool log_it = false;
  {
    std::lock_guard lock(new_log_mu_);
    const auto now = clock_->steady_now();
    auto it = new_log_times_.find(p);
    if (it == new_log_times_.end() || now - it->second >= kNewLogInterval) {
      new_log_times_.insert_or_assign(p, now);
      log_it = true;
    }
  }
  if (log_it) logger()->info("[S] New: {}", p);
}

// The watcher reports files, not folders, so a file saved in a folder the
// server does not know yet would be uploaded into a missing folder. Its
// parents without a row become new folder rows; they sort before the file,
// so the push creates them first. The local roots of subscriptions (and the
// folders above them) are not folders of this account to create.
void SyncEngine::record_new_parents(std::string_view rel) {
  const auto subs = subscriptions_snapshot();
  for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    const std::string_view parent = rel.substr(0, slash);
    const auto within_root = [&](const SubscribedFolder& s) {
      return s.local == parent || (s.local.size() > parent.size() && s.local.starts_with(parent) &&
                                   s.local[parent.size()] == '/');
    };
    if (std::ranges::any_of(subs, within_root)) continue;
    if (is_temp(parent) || is_virtual_or_unauthorized(parent)) return;
    const std::string p = local_rel_to_pelm(parent);
    if (state_->get(p)) continue;
    std::error_code ec;
    if (!fs::is_directory(sync_folder_ / parent, ec)) return;
    state_->upsert(p, true, 0, std::nullopt, state::kLocalNew);
  }
}

void SyncEngine::on_local_modified(std::string_view rel) {
  if (rel.empty() || is_temp(rel) || is_virtual_or_unauthorized(rel)) return;
  const std::string p = local_rel_to_pelm(rel);
  if (was_recently_downloaded(p)) return;
  const fs::path local = sync_folder_ / rel;
  std::error_code ec;
  if (!fs::is_regular_file(local, ec)) return;
  const auto mark_modified = [&] {
    state_->upsert(p, false, file_size_or_zero(local), std::nullopt, state::kLocalModified);
  };
  const auto row = state_->get(p);
  if (!row) return mark_modified();
  if (row->state == state::kLocalNew) return;
  // The file is back after a deletion that was not pushed yet: it must not
  // be deleted on the server now.
  if (row->state == state::kLocalDeleted) return mark_modified();
  const auto h = hash_file(local);
  if (!h) return mark_modified();
  if (!row->hash) {
    state_->set_hash(p, *h);
    return;
  }
  if (*h != *row->hash) mark_modified();
}

void SyncEngine::on_local_deleted(std::string_view rel) {
  if (rel.empty() || is_temp(rel) || is_virtual_or_unauthorized(rel)) return;
  const std::string p = local_rel_to_pelm(rel);
  // A late event for an item that is there again (replaced by the engine
  // or restored by the user) is no deletion.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(sync_folder_ / rel, ec))) return;
  state_->set_state(p, state::kLocalDeleted);
  logger()->info("[S] Deleted locally: {}", p);
}

// --- Push -----------------------------------------------------------------------

std::uint64_t SyncEngine::push_local() {
  std::uint64_t count = push_new();
  count += push_modified();
  count += push_deleted();
  return count;
}

std::uint64_t SyncEngine::push_new() {
  std::uint64_t count = 0;
  for (const auto& row : state_->get_by_state(state::kLocalNew)) {
    if (is_temp(row.path)) {
      state_->remove(row.path);
      continue;
    }
    if (is_read_only(row.path)) {
      logger()->info("[S] Skipping push (read-only subscription): {}", row.path);
      state_->remove(row.path);
      continue;
    }
    const fs::path local = pelm_to_local(row.path);
    std::int64_t size = row.size;
    if (row.is_dir) {
      if (auto r = client_->dir_create(row.path); !r) {
        logger()->error("[S] Dir create failed {}: {}", row.path, r.error().message);
        continue;
      }
    } else if (std::error_code ec; fs::is_regular_file(local, ec)) {
      const auto verdict = may_change_remote(row.path, false);
      if (!verdict.allowed) {
        logger()->warn("[S] Skipping upload — {} locked by {}", row.path, verdict.holder);
        progress::finish(progress_, fmt::format("🔒 {} locked by {}", row.path, verdict.holder));
        continue;
      }
      progress::sync_file(progress_, row.path, false);
      auto up = client_->upload(row.path, local);
      if (!up) {
        const auto cls = classify(up.error());
        if (cls == ErrorClass::Deferred) {
          logger()->warn("[S] Upload deferred {}: {}", row.path, up.error().message);
          continue;
        }
        logger()->error("[S] Upload failed {}: {}", row.path, up.error().message);
        progress::finish(progress_, fmt::format("✗ {}: {}", row.path, up.error().message));
        if (cls == ErrorClass::AccessRefused) {
          mark_subscription_read_only(row.path);
          // The account may not write here; keep the content aside instead
          // of leaving an orphan that nothing will ever sync.
          if (!move_to_not_uploaded(local, row.path)) state_->remove(row.path);
          continue;
        }
        if (cls == ErrorClass::ServerLock) {
          std::lock_guard lock(lock_mgr_mu_);
          if (file_lock_mgr_) (void)file_lock_mgr_->check_remote(row.path);
        }
        move_to_not_uploaded(local, row.path);
        continue;
      }
      state_->set_hash(row.path, up->sha256);
      progress::done_file(progress_, row.path);
      size = static_cast<std::int64_t>(up->size);
      ++count;
    }
    state_->upsert(row.path, row.is_dir, size, std::nullopt, state::kSynced);
    logger()->info("[S] Uploaded: {}", row.path);
  }
  return count;
}

std::uint64_t SyncEngine::push_modified() {
  std::uint64_t count = 0;
  for (const auto& row : state_->get_by_state(state::kLocalModified)) {
    if (is_temp(row.path)) {
      state_->remove(row.path);
      continue;
    }
    if (is_read_only(row.path)) {
      logger()->info("[S] Skipping push (read-only subscription): {}", row.path);
      state_->set_state(row.path, state::kSynced);
      continue;
    }
    const fs::path local = pelm_to_local(row.path);
    if (std::error_code ec; !fs::is_regular_file(local, ec)) continue;
    const auto verdict = may_change_remote(row.path, false);
    if (!verdict.allowed) {
      logger()->warn("[S] Skipping push — {} locked by {}", row.path, verdict.holder);
      progress::finish(progress_, fmt::format("🔒 {} locked by {}", row.path, verdict.holder));
      continue;
    }
    progress::sync_file(progress_, row.path, false);
    auto up = client_->upload(row.path, local);
    if (up) {
      state_->set_hash(row.path, up->sha256);
      progress::done_file(progress_, row.path);
      state_->upsert(row.path, false, static_cast<std::int64_t>(up->size), std::nullopt, state::kSynced);
      logger()->info("[S] Pushed: {}", row.path);
      ++count;
      continue;
    }
    const auto cls = classify(up.error());
    if (cls == ErrorClass::Deferred) {
      logger()->warn("[S] Upload deferred {}: {}", row.path, up.error().message);
      continue;
    }
    logger()->error("[S] Upload failed {}: {}", row.path, up.error().message);
    progress::finish(progress_, fmt::format("✗ {}: {}", row.path, up.error().message));
    if (cls == ErrorClass::AccessRefused) {
      mark_subscription_read_only(row.path);
      // Keep the edit aside; the next pull brings back the server version.
      if (!move_to_not_uploaded(local, row.path)) state_->set_state(row.path, state::kSynced);
      continue;
    }
    move_to_not_uploaded(local, row.path);
  }
  return count;
}

std::uint64_t SyncEngine::push_deleted() {
  std::uint64_t count = 0;
  for (const auto& row : state_->get_by_state(state::kLocalDeleted)) {
    if (is_read_only(row.path)) {
      logger()->info("[S] Skipping delete (read-only subscription): {}", row.path);
      state_->set_state(row.path, state::kSynced);
      continue;
    }
    if (!row.is_dir) {
      const auto verdict = may_change_remote(row.path, true);
      if (verdict.deferred) {
        logger()->warn("[S] Delete deferred {}: {}", row.path, verdict.error);
        continue;
      }
      if (!verdict.allowed) {
        restore_locked(row, verdict.holder);
        continue;
      }
    }
    auto r = row.is_dir ? client_->dir_remove(row.path) : client_->file_remove(row.path);
    if (!r && r.error().is_temporary()) {
      logger()->warn("[S] Delete deferred {}: {}", row.path, r.error().message);
      continue;
    }
    if (!r) logger()->warn("[S] Remote delete {}: {}", row.path, r.error().message);
    // A removed folder takes the rows below it along.
    if (row.is_dir)
      state_->remove_prefix(row.path);
    else
      state_->remove(row.path);
    logger()->info("[S] Deleted remote: {}", row.path);
    ++count;
  }
  return count;
}

void SyncEngine::restore_locked(const state::SyncEntry& row, const std::string& owner) {
  logger()->warn("[S] Refusing remote delete — {} locked by {}; restoring local copy", row.path, owner);
  progress::finish(progress_, fmt::format("🔒 {} locked by {} — restored", row.path, owner));
  const fs::path local = pelm_to_local(row.path);
  common::create_dirs(local.parent_path());
  Status r;
  {
    PauseWatcher pause(*pause_watcher_);
    r = download_file(row.path, local);
  }
  if (!r) {
    logger()->error("[S] Failed to restore {}", row.path);
    return;
  }
  state_->set_state(row.path, state::kSynced);
  std::thread([runner = commands_, path = row.path, owner] {
    try {
      show_lock_conflict_popup(*runner, path, owner);
    } catch (...) {
    }
  }).detach();
}

}  // namespace pelm::sync
