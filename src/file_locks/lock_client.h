// The server operations the lock manager needs, as a narrow interface so the
// manager depends on nothing else of the session client. The adapter over the
// session client (sync/remote.h, `tolma_remote`) implements it.
//
// Thread-safety: implementations are called from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.h"
#include "tolma/tolma.h"

namespace pelm::file_locks {

using FileLockInfo = tolma::FileLockInfo;

class LockClient {
 public:
  virtual ~LockClient() = default;
  // Who holds a lock on `path`, if anyone.
  virtual Result<std::optional<FileLockInfo>> file_lock_test(std::string_view path) = 0;
  // Takes an exclusive write lock; returns its token.
  virtual Result<std::string> file_lock_acquire(std::string_view path, std::string_view expires,
                                                std::string_view owner) = 0;
  virtual Status file_lock_refresh(std::string_view path, std::string_view token, std::string_view expires) = 0;
  virtual Status file_lock_release(std::string_view path, std::string_view token) = 0;
  // The login name this client uses as lock owner.
  virtual std::string username() const = 0;
};

}  // namespace pelm::file_locks
