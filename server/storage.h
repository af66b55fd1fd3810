// File contents of every account as plain files under
// DATA/accounts/NAME/files/, so people and tests can look at them directly.
// Uploads stream into NAME/files/.stage/ (the reserved name the client never
// lists) and are renamed into place, so a store is atomic and never copies.
//
// Modification stamps are the files' own mtimes as fixed-width UTC text
// ("20261215T082201.123456789Z"): byte order is time order, and a file changed
// directly on disk gets a new stamp. Every write through the server moves the
// mtime strictly forward, so two writes within one clock tick still differ.
//
// Thread-safety: the methods keep no state besides the root; concurrent calls
// on different items are safe, callers serialise conflicting changes.
// Paths passed in have been checked by parse_storage_path (paths.h); every
// resolved path is also checked to stay inside the owner's storage.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "paths.h"

namespace tolma_server {

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string stamp;
};

enum class FsError { NotFound, NotADirectory, IsADirectory, Exists, NotEmpty, Io };

struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

class Storage {
 public:
  explicit Storage(std::filesystem::path data_dir);

  void ensure_account(const std::string& account) const;
  std::filesystem::path files_dir(const std::string& account) const;

  // The item's location on disk, or NotFound when a symbolic link would lead
  // it out of the owner's storage.
  std::expected<std::filesystem::path, FsError> resolve(const StoragePath& p) const;

  bool exists(const StoragePath& p) const;
  bool is_dir(const StoragePath& p) const;
  std::expected<std::vector<DirEntry>, FsError> list(const StoragePath& dir) const;
  std::expected<DirEntry, FsError> stat(const StoragePath& p) const;
  Totals totals(const std::string& account) const;

  std::expected<void, FsError> make_dir(const StoragePath& p) const;
  std::expected<void, FsError> remove_dir(const StoragePath& p) const;
  std::expected<void, FsError> remove_file(const StoragePath& p) const;
  // Writes the bytes through a staged file and renames it into place.
  std::expected<void, FsError> write_file(const StoragePath& p, std::string_view bytes) const;

  // Where an upload of `account` with this id is staged. The id is checked by
  // the caller (letters, digits, "_", "-").
  std::filesystem::path stage_path(const std::string& account, const std::string& upload_id) const;
  // Removes staged files of the account older than `max_age` (uploads that
  // never got their store request).
  void sweep_stage(const std::string& account, std::chrono::seconds max_age) const;
  // Moves a staged file into place (the parent folder must exist).
  std::expected<void, FsError> commit(const std::filesystem::path& staged,
                                      const StoragePath& dest) const;

  static std::string stamp_of(const std::filesystem::path& file);

 private:
  std::filesystem::path root_;
};

}  // namespace tolma_server
