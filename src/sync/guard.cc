// The two places that decide whether the sync may destroy content: a local
// file about to be replaced or deleted by a pull, and a server file about to
// be overwritten or deleted by a push. Everything that replaces or deletes
// goes through them, so a stricter policy changes only this file.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/fs.h"
#include "sync/engine_internal.h"
#include "sync/hash.h"
#include "sync/sync.h"

namespace pelm::sync {

namespace fs = std::filesystem;

namespace {

// Renames without replacing an existing target. False with errno EEXIST
// when the name is taken.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: check, then rename (a narrow race).
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::optional<fs::path> SyncEngine::move_aside(const fs::path& local) {
  const fs::path name = local.filename();
  if (name.empty()) return std::nullopt;
  const fs::path dir = sync_folder_ / kNotUploaded;
  common::create_dirs(dir);
  const std::string stem = name.stem().string(), ext = name.extension().string();
  for (int n = 0; n < 10000; ++n) {
    const fs::path target = dir / (n == 0 ? name.string() : fmt::format("{} ({}){}", stem, n, ext));
    if (rename_no_replace(local, target)) return target;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool SyncEngine::move_to_not_uploaded(const fs::path& local, std::string_view p) {
  if (!move_aside(local)) return false;
  state_->remove(p);
  logger()->info("[S] Moved to 'not uploaded': {}", p);
  return true;
}

bool SyncEngine::may_replace_local(std::string_view p, const fs::path& local,
                                   const std::optional<std::string>& incoming_hash, std::string_view why) {
  std::error_code ec;
  const auto st = fs::symlink_status(local, ec);
  if (!fs::exists(st)) return true;
  // A folder: keep every file below it whose content the store does not
  // know as synced.
  if (fs::is_directory(st)) {
    if (incoming_hash) return false;  // a server file never replaces a local folder
    bool ok = true;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(local, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path());
    if (ec) return false;
    for (const auto& f : files) {
      const std::string rel = f.lexically_relative(sync_folder_).generic_string();
      ok = may_replace_local(local_rel_to_pelm(rel), f, std::nullopt, why) && ok;
    }
    return ok;
  }
  if (!fs::is_regular_file(st)) return true;
  const auto current = hash_file(local);
  if (!current) return false;  // unreadable: leave it alone
  if (incoming_hash && *current == *incoming_hash) return true;
  if (const auto row = state_->get(p); row && row->hash && *row->hash == *current) return true;
  const auto kept = move_aside(local);
  if (!kept) {
    logger()->error("[S] Could not keep unsynced local copy of {}; leaving it in place", p);
    return false;
  }
  logger()->warn("[S] Kept local copy of {} in 'not uploaded' ({})", p, why);
  progress::finish(progress_, fmt::format("✗ {}: {}", p,
                                         fmt::format("{}; your version is in '{}/{}'", why, kNotUploaded,
                                                     kept->filename().string())));
  return true;
}

namespace {
bool is_single_file_subscription(const std::vector<SubscribedFolder>& subs, std::string_view p) {
  return std::ranges::any_of(subs, [p](const auto& s) { return s.is_file && s.remote == p; });
}
}  // namespace

std::string SyncEngine::listing_dir(std::string_view p) const {
  return std::string(is_single_file_subscription(subscriptions_snapshot(), p) ? p : parent_of(p));
}

std::string SyncEngine::listing_name(std::string_view p) const {
  return std::string(is_single_file_subscription(subscriptions_snapshot(), p) ? p : last_part(p));
}

Result<std::optional<FileEntry>> SyncEngine::server_entry(std::string_view p, ServerView& view) {
  const auto& listing = view.list(*client_, listing_dir(p));
  const std::string name = listing_name(p);
  if (!listing) {
    if (listing.error().is_temporary()) return std::unexpected(listing.error());
    return std::optional<FileEntry>{};
  }
  for (const auto& e : *listing)
    if (e.name == name) return std::optional<FileEntry>{e};
  return std::optional<FileEntry>{};
}

SyncEngine::ServerVerdict SyncEngine::check_server_version(std::string_view p, ServerView& view,
                                                           const fs::path& local) {
  ServerVerdict v;
  auto entry = server_entry(p, view);
  if (!entry) {
    v.check = ServerCheck::Deferred;
    v.error = entry.error().message;
    return v;
  }
  v.entry = *entry;
  const bool is_delete = local.empty();
  if (!*entry) {
    v.check = is_delete ? ServerCheck::Absent : ServerCheck::Proceed;
    return v;
  }
  // A server folder in the place of the file: the upload itself fails and
  // keeps the file; a delete of a file row never removes a folder.
  if ((*entry)->is_dir) {
    v.check = is_delete ? ServerCheck::Absent : ServerCheck::Proceed;
    return v;
  }
  const auto base = state_->get_base(p);
  if (base && base->synced_stamp && *base->synced_stamp == (*entry)->modified) return v;
  if (is_delete) {
    v.check = ServerCheck::Conflict;
    return v;
  }
  // Changed since the last sync, or never synced by this client: only the
  // very same content is no conflict. Sizes first, then the content.
  std::error_code ec;
  const auto size = fs::file_size(local, ec);
  if (ec || size != (*entry)->size) {
    v.check = ServerCheck::Conflict;
    return v;
  }
  const auto mine = hash_file(local);
  auto theirs = client_->download(p, local);
  if (!theirs) {
    v.check = theirs.error().is_temporary() ? ServerCheck::Deferred : ServerCheck::Conflict;
    v.error = theirs.error().message;
    return v;
  }
  fs::remove(theirs->temp_file, ec);
  v.check = mine && *mine == theirs->sha256 ? ServerCheck::Same : ServerCheck::Conflict;
  return v;
}

SyncEngine::RemoteVerdict SyncEngine::may_change_remote(std::string_view p, bool is_delete) {
  RemoteVerdict v;
  // The slot's mutex is held while the lock manager answers (a delete asks
  // the server), so a manager being replaced is never used half-way.
  std::lock_guard lock(lock_mgr_mu_);
  if (!file_lock_mgr_) return v;
  if (!is_delete) {
    if (auto other = file_lock_mgr_->locked_by_other(p)) {
      v.allowed = false;
      v.holder = other->owner;
    }
    return v;
  }
  auto answer = file_lock_mgr_->check_remote(p);
  if (!answer) {
    if (answer.error().is_temporary()) {
      v.allowed = false;
      v.deferred = true;
      v.error = answer.error().message;
    }
    return v;
  }
  // A holder is named, ourselves included: never delete a file under a lock.
  if (*answer) {
    v.allowed = false;
    v.holder = (*answer)->owner;
  }
  return v;
}

}  // namespace pelm::sync
