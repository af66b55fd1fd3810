// The server operations the sync engine needs, as a narrow interface: the
// engine depends on this, not on the whole session client, so tests can wrap
// the real client to inject failures. `tolma_remote` adapts the client.
//
// Thread-safety: implementations are called from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"
#include "file_locks/lock_client.h"
#include "tolma/tolma.h"

namespace pelm::sync {

// The session client's value types (tolma/tolma.h).
using FileEntry = tolma::FileEntry;
using FileSubscription = tolma::FileSubscription;
using UploadReport = tolma::UploadReport;
using DownloadReport = tolma::DownloadReport;
using StorageTotals = tolma::StorageTotals;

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

// The session client seen through this interface (shares the client).
std::shared_ptr<Remote> tolma_remote(std::shared_ptr<tolma::TolmaClient> client);

}  // namespace pelm::sync
