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
    record_local_stat(p, local);
    return;
  }
  if (*h != *row->hash) return mark_modified();
  record_local_stat(p, local);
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
  // With the sync folder gone every file looks deleted: push nothing.
  if (!check_sync_folder()) return 0;
  ServerView view;
  Uploads uploads;
  std::uint64_t count = push_new(view, uploads);
  count += push_modified(view, uploads);
  read_back_stamps(uploads, view);
  count += push_deleted(view);
  return count;
}

void SyncEngine::record_local_stat(std::string_view p, const fs::path& local) {
  if (const auto st = local_stat(local)) state_->set_local_stat(p, st->size, st->mtime_ns);
}

SyncEngine::UploadOutcome SyncEngine::upload_row(const state::SyncEntry& row, ServerView& view, Uploads& uploads) {
  const fs::path local = pelm_to_local(row.path);
  const auto verdict = check_server_version(row.path, view, local);
  switch (verdict.check) {
    case ServerCheck::Deferred:
      logger()->warn("[S] Upload deferred {}: {}", row.path, verdict.error);
      return UploadOutcome::Left;
    case ServerCheck::Same: {
      // Nothing to send; the server's stamp is now the one last synced.
      const auto& e = *verdict.entry;
      if (const auto h = hash_file(local)) state_->set_hash(row.path, *h);
      state_->upsert(row.path, false, static_cast<std::int64_t>(e.size), e.modified, state::kSynced);
      state_->set_synced_stamp(row.path, e.modified);
      record_local_stat(row.path, local);
      logger()->info("[S] Already on the server: {}", row.path);
      return UploadOutcome::Same;
    }
    case ServerCheck::Conflict: {
      const auto base = state_->get_base(row.path);
      const bool known = base && base->synced_stamp;
      const auto kept = move_aside(local);
      if (!kept) {
        logger()->error("[S] Could not keep {} aside; it stays pending", row.path);
        return UploadOutcome::Left;
      }
      state_->remove(row.path);
      const std::string why = known ? "changed on the server since your last sync"
                                    : "a different file of that name is already on the server";
      logger()->warn("[S] Conflict on {}: {}; kept the local version in '{}'", row.path, why, kNotUploaded);
      progress::finish(progress_, fmt::format("✗ {}: {}; your version is in '{}/{}'", row.path, why, kNotUploaded,
                                              kept->filename().string()));
      return UploadOutcome::Kept;
    }
    case ServerCheck::Absent:
    case ServerCheck::Proceed: break;
  }
  if (!verdict.entry) {
    // The folder may not exist on the server yet (folders are not reported
    // by the watcher): create what is missing above the file.
    const auto it = view.listings.find(listing_dir(row.path));
    if (it != view.listings.end() && !it->second) create_remote_parents(row.path);
  }
  const auto before = local_stat(local);
  progress::sync_file(progress_, row.path, false);
  auto up = client_->upload(row.path, local);
  if (!up) {
    const auto cls = classify(up.error());
    if (cls == ErrorClass::Deferred) {
      logger()->warn("[S] Upload deferred {}: {}", row.path, up.error().message);
      return UploadOutcome::Left;
    }
    logger()->error("[S] Upload failed {}: {}", row.path, up.error().message);
    progress::finish(progress_, fmt::format("✗ {}: {}", row.path, up.error().message));
    if (cls == ErrorClass::AccessRefused) {
      mark_subscription_read_only(row.path);
      // The account may not write here; keep the content aside. The next
      // pull brings back the server version, if there is one.
      if (!move_to_not_uploaded(local, row.path)) {
        if (row.state == state::kLocalNew)
          state_->remove(row.path);
        else
          state_->set_state(row.path, state::kSynced);
      }
      return UploadOutcome::Kept;
    }
    if (cls == ErrorClass::ServerLock && row.state == state::kLocalNew) {
      std::lock_guard lock(lock_mgr_mu_);
      if (file_lock_mgr_) (void)file_lock_mgr_->check_remote(row.path);
    }
    move_to_not_uploaded(local, row.path);
    return UploadOutcome::Kept;
  }
  state_->set_hash(row.path, up->sha256);
  progress::done_file(progress_, row.path);
  state_->upsert(row.path, false, static_cast<std::int64_t>(up->size), std::nullopt, state::kSynced);
  // The stat taken before reading: if the file changed meanwhile, the next
  // scan sees other values and compares the content.
  if (before) state_->set_local_stat(row.path, before->size, before->mtime_ns);
  uploads[listing_dir(row.path)].push_back({row.path, up->size});
  return UploadOutcome::Done;
}

std::uint64_t SyncEngine::push_new(ServerView& view, Uploads& uploads) {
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
    if (row.is_dir) {
      if (auto r = client_->dir_create(row.path); !r) {
        logger()->error("[S] Dir create failed {}: {}", row.path, r.error().message);
        continue;
      }
      state_->upsert(row.path, true, row.size, std::nullopt, state::kSynced);
      logger()->info("[S] Uploaded: {}", row.path);
      continue;
    }
    if (std::error_code ec; !fs::is_regular_file(local, ec)) {
      // Gone before it was sent: nothing was uploaded, so the row stands
      // for nothing (as "synced" it would adopt a server file of that name
      // that was never downloaded).
      state_->remove(row.path);
      continue;
    }
    const auto verdict = may_change_remote(row.path, false);
    if (!verdict.allowed) {
      logger()->warn("[S] Skipping upload — {} locked by {}", row.path, verdict.holder);
      progress::finish(progress_, fmt::format("🔒 {} locked by {}", row.path, verdict.holder));
      continue;
    }
    const auto outcome = upload_row(row, view, uploads);
    if (outcome == UploadOutcome::Done) {
      logger()->info("[S] Uploaded: {}", row.path);
      ++count;
    }
  }
  return count;
}

std::uint64_t SyncEngine::push_modified(ServerView& view, Uploads& uploads) {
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
    std::error_code ec;
    const auto st = fs::symlink_status(local, ec);
    if (!fs::exists(st)) {
      // Edited, then deleted without a report (while the program was not
      // running, or the event was lost): a deletion, checked as one below.
      state_->set_state(row.path, state::kLocalDeleted);
      logger()->info("[S] Deleted locally: {}", row.path);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    const auto verdict = may_change_remote(row.path, false);
    if (!verdict.allowed) {
      logger()->warn("[S] Skipping push — {} locked by {}", row.path, verdict.holder);
      progress::finish(progress_, fmt::format("🔒 {} locked by {}", row.path, verdict.holder));
      continue;
    }
    if (upload_row(row, view, uploads) == UploadOutcome::Done) {
      logger()->info("[S] Pushed: {}", row.path);
      ++count;
    }
  }
  return count;
}

void SyncEngine::read_back_stamps(const Uploads& uploads, ServerView& view) {
  for (const auto& [dir, files] : uploads) {
    auto listing = client_->file_list(dir);
    for (const auto& [path, size] : files) {
      const auto name = listing_name(path);
      const FileEntry* entry = nullptr;
      if (listing)
        for (const auto& e : *listing)
          if (!e.is_dir && e.name == name) entry = &e;
      // Someone may have written the file between the upload and the
      // listing: only an entry of the uploaded size counts as ours.
      const bool ours = entry && entry->size == size;
      state_->set_synced_stamp(path, ours ? std::optional<std::string_view>(entry->modified) : std::nullopt);
      const auto row = state_->get(path);
      if (!row || row->state != state::kSynced) continue;  // changed again locally meanwhile
      // Unknown: an empty stamp is older than any, so the next pull compares
      // the server's content with the local one instead of adopting it.
      state_->upsert(path, false, row->size, ours ? entry->modified : std::string(), state::kSynced);
    }
    // The deletions of this push see the folder as it is now.
    view.listings.insert_or_assign(dir, std::move(listing));
  }
}

void SyncEngine::create_remote_parents(std::string_view p) {
  // Folders strictly below the subscription (or anywhere in the own tree).
  std::string_view floor;
  for (const auto& s : subscriptions_snapshot())
    if (subscription_matches(s, p)) floor = s.remote;
  if (p.starts_with('~') && floor.empty()) return;
  std::vector<std::string_view> chain;
  for (std::string_view dir = parent_of(p); !dir.empty() && dir.size() > floor.size(); dir = parent_of(dir))
    chain.push_back(dir);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (client_->dir_create(*it)) {
      if (!state_->get(*it)) state_->upsert(*it, true, 0, std::nullopt, state::kSynced);
      logger()->info("[S] Created folder on the server: {}", *it);
    }
  }
}

void SyncEngine::widen_folder_deletions() {
  const auto deleted = state_->get_by_state(state::kLocalDeleted);
  if (std::ranges::none_of(deleted, [](const auto& r) { return r.is_dir; })) return;
  const auto all = state_->get_all();
  for (const auto& folder : deleted) {
    if (!folder.is_dir) continue;
    for (const auto& row : all) {
      if (row.path == folder.path || !is_at_or_below(row.path, folder.path)) continue;
      if (row.state != state::kSynced) continue;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(pelm_to_local(row.path), ec))) state_->set_state(row.path, state::kLocalDeleted);
    }
  }
}

std::uint64_t SyncEngine::push_deleted(ServerView& view) {
  widen_folder_deletions();
  auto rows = state_->get_by_state(state::kLocalDeleted);
  // Deepest first: a folder is decided after everything inside it.
  std::ranges::sort(rows, std::greater<>{}, &state::SyncEntry::path);
  std::set<std::string, std::less<>> deleted_folders;
  for (const auto& row : rows)
    if (row.is_dir) deleted_folders.insert(row.path);
  const auto inside_deleted_folder = [&](std::string_view p) {
    for (auto dir = parent_of(p); !dir.empty(); dir = parent_of(dir))
      if (deleted_folders.contains(dir)) return true;
    return false;
  };
  // Folders that must stay on the server (something inside was kept) or
  // wait for the next push (something inside could not be checked).
  std::set<std::string, std::less<>> kept_folders, waiting_folders;
  const auto mark_above = [&](std::set<std::string, std::less<>>& marks, std::string_view p) {
    for (auto dir = parent_of(p); !dir.empty(); dir = parent_of(dir)) marks.emplace(dir);
  };
  std::set<std::string> gone;                   // deleted on the server by this push
  std::map<std::string, bool, std::less<>> clean;  // unchanged, left to a deleted folder above (path → is_dir)
  std::uint64_t count = 0;
  std::error_code ec;

  const auto remove_on_server = [&](std::string_view p, bool is_dir) -> bool {
    auto r = is_dir ? client_->dir_remove(p) : client_->file_remove(p);
    if (!r && r.error().is_temporary()) {
      logger()->warn("[S] Delete deferred {}: {}", p, r.error().message);
      return false;
    }
    if (!r) logger()->warn("[S] Remote delete {}: {}", p, r.error().message);
    gone.emplace(p);
    // A removed folder takes the rows below it along.
    if (is_dir)
      state_->remove_prefix(p);
    else
      state_->remove(p);
    logger()->info("[S] Deleted remote: {}", p);
    ++count;
    return true;
  };

  for (const auto& row : rows) {
    if (is_read_only(row.path)) {
      logger()->info("[S] Skipping delete (read-only subscription): {}", row.path);
      state_->set_state(row.path, state::kSynced);
      continue;
    }
    // The folder may vanish in the middle of a push.
    if (!check_sync_folder()) break;
    // The item is back (restored by the user, or the folder returned):
    // no deletion, but a file's content may be new.
    const fs::path local = pelm_to_local(row.path);
    const bool back = fs::exists(fs::symlink_status(local, ec));
    if (back && !row.is_dir) {
      const auto h = hash_file(local);
      const bool same = h && row.hash && *h == *row.hash;
      state_->set_state(row.path, same ? state::kSynced : state::kLocalModified);
      mark_above(kept_folders, row.path);
      continue;
    }
    if (!row.is_dir) {
      const auto verdict = may_change_remote(row.path, true);
      if (verdict.deferred) {
        logger()->warn("[S] Delete deferred {}: {}", row.path, verdict.error);
        mark_above(waiting_folders, row.path);
        continue;
      }
      if (!verdict.allowed) {
        restore_locked(row, verdict.holder);
        mark_above(kept_folders, row.path);
        continue;
      }
      const auto server = check_server_version(row.path, view, {});
      if (server.check == ServerCheck::Deferred) {
        logger()->warn("[S] Delete deferred {}: {}", row.path, server.error);
        mark_above(waiting_folders, row.path);
        continue;
      }
      if (server.check == ServerCheck::Conflict) {
        restore_changed(row, *server.entry);
        mark_above(kept_folders, row.path);
        continue;
      }
    } else {
      if (waiting_folders.contains(row.path)) {
        mark_above(waiting_folders, row.path);
        continue;
      }
      std::set<std::string> accounted = gone;
      for (const auto& [p, is_dir] : clean) accounted.insert(p);
      const auto keeps = remote_folder_keeps(row.path, view, accounted);
      if (!keeps) {
        logger()->warn("[S] Delete deferred {}: {}", row.path, keeps.error().message);
        mark_above(waiting_folders, row.path);
        continue;
      }
      if (*keeps || kept_folders.contains(row.path) || back) {
        // Delete what the user deleted inside, one by one; keep the rest.
        std::vector<std::pair<std::string, bool>> mine;
        for (const auto& [p, is_dir] : clean)
          if (p != row.path && is_at_or_below(p, row.path) && !clean.contains(parent_of(p)))
            mine.emplace_back(p, is_dir);
        for (const auto& [p, is_dir] : mine) {
          std::erase_if(clean, [&](const auto& c) { return is_at_or_below(c.first, p); });
          remove_on_server(p, is_dir);
        }
        if (*keeps || kept_folders.contains(row.path))
          keep_remote_folder(row.path);
        else
          state_->set_state(row.path, state::kSynced);  // the user put it back
        mark_above(kept_folders, row.path);
        continue;
      }
    }
    if (inside_deleted_folder(row.path)) {
      clean.emplace(row.path, row.is_dir);  // goes with the folder above
      continue;
    }
    remove_on_server(row.path, row.is_dir);
  }
  return count;
}

Result<bool> SyncEngine::remote_folder_keeps(std::string_view dir, ServerView& view, const std::set<std::string>& gone) {
  const auto& listing = view.list(*client_, dir);
  if (!listing) {
    if (listing.error().is_temporary()) return std::unexpected(listing.error());
    return false;  // nothing there (or nothing this account may see)
  }
  for (const auto& e : *listing) {
    const std::string child = fmt::format("{}/{}", dir, e.name);
    if (is_temp(child) || gone.contains(child)) continue;
    return true;
  }
  return false;
}

void SyncEngine::keep_remote_folder(std::string_view dir) {
  // Items inside that this client never deleted (added or changed by
  // someone else): the folder stays, and the next pull brings them back.
  common::create_dirs(pelm_to_local(dir));
  state_->upsert(dir, true, 0, std::nullopt, state::kSynced);
  logger()->warn("[S] Kept folder {} on the server: it holds items changed or added by others", dir);
  progress::finish(progress_, fmt::format("✗ {}: not deleted on the server, it holds files changed or added by others",
                                          dir));
}

void SyncEngine::restore_changed(const state::SyncEntry& row, const FileEntry& entry) {
  logger()->warn("[S] Refusing remote delete — {} changed on the server since the last sync; restoring it", row.path);
  const fs::path local = pelm_to_local(row.path);
  if (auto r = download_file(row.path, local); !r) {
    logger()->error("[S] Failed to restore {}", row.path);
    return;
  }
  state_->upsert(row.path, false, static_cast<std::int64_t>(entry.size), entry.modified, state::kSynced);
  state_->set_synced_stamp(row.path, entry.modified);
  progress::finish(progress_,
                   fmt::format("✗ {}: changed on the server since your last sync, so it was not deleted; restored",
                               row.path));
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
