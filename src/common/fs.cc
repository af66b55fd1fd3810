/*
 * Wraps POSIX calls for folder creation, atomic replacement and whole-file reads, turning failures
 * into IoError values of kind Other whose message names the action, the path and the system's
 * error text.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

namespace pelm::common {
namespace fs = std::filesystem;

bool create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec;
}

namespace {

std::string random_suffix() {
  // One generator per thread, seeded once, so concurrent writers need no lock; 16 hex digits keep
  // temporary names distinct.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

IoError errno_error(std::string_view what, const fs::path& p, int err) {
  return IoError::other(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // For the target a/b.json this gives a/ plus the prefix, b.json, a dot and 16 hex digits, all in
  // the target's folder so the final rename stays on one file system.
  const fs::path tmp = dir / (std::string(kTempPrefix) + path.filename().string() + "." + random_suffix());
  // O_EXCL makes the call fail instead of reusing a file that already has this name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_error("cannot create", tmp, errno));
  const auto fail = [&](std::string_view what) {
    // errno is saved first because close and unlink may overwrite it.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error(what, tmp, err));
  };
  // The mode given to open() is filtered by the umask; set it exactly.
  if (::fchmod(fd, mode) != 0) return fail("cannot set mode of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried; a short write goes on from the bytes already
      // written.
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("cannot close", tmp, err));
  }
  // rename replaces an existing target in one step; on failure the temporary file is removed and
  // the target keeps its old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(errno_error("cannot replace", path, err));
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_error("cannot open", path, errno));
  std::ostringstream ss;
  // Copies the whole stream buffer; only a hard read error counts as a failure.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(errno_error("cannot read", path, errno));
  return ss.str();
}

}  // namespace pelm::common
