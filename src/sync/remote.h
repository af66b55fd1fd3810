// The server operations the sync engine needs, as a narrow interface: the
// engine depends on this, not on the whole session client. The adapter over
// the session client lives in sync/tolma_remote.h.
//
// Thread-safety: implementations are called from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "file_locks/lock_client.h"

namespace pelm::sync {

// One directory entry as the server gave it.
struct FileEntry {
  std::string name;
  std::string modified;  // empty when absent
  std::uint64_t size = 0;
  bool is_dir = false;
};

// "~owner/path" with its parts; path may be empty.
struct FileSubscription {
  std::string raw;
  std::string owner;
  std::string path;
};

// What an upload sent: byte count and lower-case hex SHA-256.
struct UploadReport {
  std::uint64_t size = 0;
  std::string sha256;
};

// A complete download sitting in `temp_file` beside the requested target.
struct DownloadReport {
  std::filesystem::path temp_file;
  std::uint64_t size = 0;
  std::string sha256;
};

// Storage totals: bytes used, byte limit, files, file limit (0: unknown).
struct StorageTotals {
  std::uint64_t bytes_used = 0, bytes_limit = 0, files = 0, files_limit = 0;
};

class Remote : public file_locks::LockClient {
 public:
  virtual Result<std::vector<FileEntry>> file_list(std::string_view dir) = 0;
  virtual Result<StorageTotals> dir_info(std::string_view dir) = 0;
  virtual Status dir_create(std::string_view path) = 0;
  virtual Status dir_remove(std::string_view path) = 0;
  virtual Status file_remove(std::string_view path) = 0;
  // Streams a local file to `path`.
  virtual Result<UploadReport> upload(std::string_view path, const std::filesystem::path& local_file) = 0;
  // Streams `path` into a temporary file beside `local_target`; on failure
  // no temporary file remains.
  virtual Result<DownloadReport> download(std::string_view path, const std::filesystem::path& local_target) = 0;
  virtual Result<std::vector<FileSubscription>> file_sub_list() = 0;
  virtual Result<std::string> get_my_rights(std::string_view path) = 0;

  virtual bool is_connected() const = 0;
  virtual bool try_relogin() = 0;
  virtual std::uint64_t session_generation() const = 0;
  virtual std::string canonical_username() const = 0;
};

}  // namespace pelm::sync
