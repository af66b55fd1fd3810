/*
 * Maps each StoragePath onto a file under its owner's files folder through resolve, which every
 * reading and changing method calls first and which refuses any path that crosses a symbolic link.
 * Listings and stats use lstat data and turn mtimes into stamps with format_stamp. A write goes to
 * a freshly named file in the stage folder and reaches its place through commit, which renames it
 * and sets the mtime to now, or just past the replaced file's mtime. totals skips the stage
 * folder, and sweep_stage deletes regular files there whose mtime is older than a cutoff.
 */
#include "storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "protocol_plain.h"
#include "sessions.h"

namespace fs = std::filesystem;

namespace tolma_server {
namespace {

// The year is padded to four digits and the nanoseconds to nine, so every stamp has one width and
// byte order matches time order. For example, tv_nsec 5 ends the stamp in ".000000005Z".
std::string format_stamp(const struct timespec& ts) {
  std::tm tm{};
  time_t secs = ts.tv_sec;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(ts.tv_nsec));
  return buf;
}

// Uses lstat, so a link is described as itself, not its target. Any failure gives false.
bool stat_path(const fs::path& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

// Gives the file an mtime strictly after `previous` (and at least now).
void move_mtime_forward(const fs::path& file, const struct timespec* previous) {
  // Does nothing when the file cannot be stat'd or there is no previous mtime. A current mtime
  // already later than `previous` is kept. Otherwise the new value is one nanosecond past
  // `previous`, carrying into seconds: {5, 999999999} becomes {6, 0}.
  struct stat st{};
  if (!stat_path(file, &st) || !previous) return;
  auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  };
  if (later(st.st_mtim, *previous)) return;
  struct timespec next = *previous;
  if (++next.tv_nsec >= 1000000000L) {
    next.tv_nsec = 0;
    ++next.tv_sec;
  }
  // UTIME_OMIT leaves the access time alone, and the second entry sets only the mtime.
  struct timespec times[2] = {{0, UTIME_OMIT}, next};
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Any errno not listed here becomes Io.
FsError from_errno(int err) {
  switch (err) {
    case ENOENT: return FsError::NotFound;
    case ENOTDIR: return FsError::NotADirectory;
    case EISDIR: return FsError::IsADirectory;
    case EEXIST: return FsError::Exists;
    case ENOTEMPTY: return FsError::NotEmpty;
    default: return FsError::Io;
  }
}

}  // namespace

Storage::Storage(fs::path data_dir) : root_(std::move(data_dir)) {}

fs::path Storage::files_dir(const std::string& account) const {
  return root_ / "accounts" / account / "files";
}

void Storage::ensure_account(const std::string& account) const {
  fs::create_directories(files_dir(account));
}

// The base must be a directory reached without a link, or the result is NotFound. Each existing
// component is checked with lstat in turn. The first missing one ends the walk, because nothing
// below it can exist, and the joined path is still returned so create operations can use it. For
// "a/b/c" with only "a" present, "a" is checked, "b" fails, and base/a/b/c is returned.
std::expected<fs::path, FsError> Storage::resolve(const StoragePath& p) const {
  fs::path base = files_dir(p.owner);
  fs::path full = p.rel.empty() ? base : base / p.rel;
  // Walk the components: a symbolic link anywhere on the way is not followed.
  fs::path walk = base;
  struct stat st{};
  if (!stat_path(base, &st) || !S_ISDIR(st.st_mode)) return std::unexpected(FsError::NotFound);
  std::string_view rest = p.rel;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    walk /= std::string(rest.substr(0, slash));
    // With no slash left, substr(0, npos) took the last component and `rest` becomes empty to end
    // the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!stat_path(walk, &st)) break;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return std::unexpected(FsError::NotFound);
  }
  return full;
}

// False when resolve refuses the path, which includes a link as the last component, or when
// nothing is there.
bool Storage::exists(const StoragePath& p) const {
  auto full = resolve(p);
  struct stat st{};
  return full && stat_path(*full, &st);
}

bool Storage::is_dir(const StoragePath& p) const {
  auto full = resolve(p);
  struct stat st{};
  return full && stat_path(*full, &st) && S_ISDIR(st.st_mode);
}

// The name comes from the path, not from disk, and a directory reports size 0.
std::expected<DirEntry, FsError> Storage::stat(const StoragePath& p) const {
  auto full = resolve(p);
  if (!full) return std::unexpected(full.error());
  struct stat st{};
  if (!stat_path(*full, &st)) return std::unexpected(FsError::NotFound);
  DirEntry e;
  e.name = p.name();
  e.is_dir = S_ISDIR(st.st_mode);
  e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  e.stamp = format_stamp(st.st_mtim);
  return e;
}

// Skips ".", "..", entries that fstatat cannot read, and anything that is neither a directory nor
// a regular file. Sizes and stamps come from lstat-like data, so a link is never followed.
std::expected<std::vector<DirEntry>, FsError> Storage::list(const StoragePath& dir) const {
  auto full = resolve(dir);
  if (!full) return std::unexpected(full.error());
  DIR* d = ::opendir(full->c_str());
  if (!d) return std::unexpected(from_errno(errno));
  std::vector<DirEntry> out;
  // Entries are looked up relative to the open folder: one component each.
  while (struct dirent* item = ::readdir(d)) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, sockets, ...
    DirEntry e;
    e.name = name;
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.stamp = format_stamp(st.st_mtim);
    out.push_back(std::move(e));
  }
  ::closedir(d);
  // Sorted by byte order of names, because readdir gives no order.
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Only regular files are counted, and the stage folder and everything below it are skipped. An
// error ends the walk quietly with the totals so far, and a missing base gives zeros.
Totals Storage::totals(const std::string& account) const {
  Totals t;
  std::error_code ec;
  fs::path base = files_dir(account);
  fs::path stage = base / std::string(proto::SKIP_NAME);
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path() == stage) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (stat_path(it->path(), &st) && S_ISREG(st.st_mode)) {
      t.bytes += static_cast<std::uint64_t>(st.st_size);
      ++t.files;
    }
  }
  return t;
}

// An existing directory counts as success. An existing file gives Exists, and a missing parent
// gives NotFound. Mode 0777 is narrowed by the process umask.
std::expected<void, FsError> Storage::make_dir(const StoragePath& p) const {
  auto full = resolve(p);
  if (!full) return std::unexpected(full.error());
  if (::mkdir(full->c_str(), 0777) != 0) {
    struct stat st{};
    if (errno == EEXIST && stat_path(*full, &st) && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(from_errno(errno));
  }
  return {};
}

// The owner's root is refused as Io. Otherwise the folder is removed with everything in it.
std::expected<void, FsError> Storage::remove_dir(const StoragePath& p) const {
  if (p.is_root()) return std::unexpected(FsError::Io);
  auto full = resolve(p);
  if (!full) return std::unexpected(full.error());
  struct stat st{};
  if (!stat_path(*full, &st)) return std::unexpected(FsError::NotFound);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError::NotADirectory);
  std::error_code ec;
  fs::remove_all(*full, ec);  // does not follow symbolic links inside
  if (ec) return std::unexpected(FsError::Io);
  return {};
}

// Directories are refused with IsADirectory, so a folder is only ever removed through remove_dir.
std::expected<void, FsError> Storage::remove_file(const StoragePath& p) const {
  auto full = resolve(p);
  if (!full) return std::unexpected(full.error());
  struct stat st{};
  if (!stat_path(*full, &st)) return std::unexpected(FsError::NotFound);
  if (S_ISDIR(st.st_mode)) return std::unexpected(FsError::IsADirectory);
  if (::unlink(full->c_str()) != 0) return std::unexpected(from_errno(errno));
  return {};
}

// Creates the stage folder on demand. Only the path of the file is returned, and the file itself
// is not created.
fs::path Storage::stage_path(const std::string& account, const std::string& upload_id) const {
  fs::path dir = files_dir(account) / std::string(proto::SKIP_NAME);
  fs::create_directories(dir);
  return dir / upload_id;
}

// A missing stage folder is a no-op, and only regular files are considered. With now at 1000 and
// max_age 300, files whose mtime second is below 700 are removed. Unlink errors are ignored.
void Storage::sweep_stage(const std::string& account, std::chrono::seconds max_age) const {
  fs::path dir = files_dir(account) / std::string(proto::SKIP_NAME);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t oldest = std::time(nullptr) - static_cast<time_t>(max_age.count());
  while (struct dirent* item = ::readdir(d)) {
    struct stat st{};
    if (::fstatat(::dirfd(d), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < oldest) ::unlinkat(::dirfd(d), item->d_name, 0);
  }
  ::closedir(d);
}

std::expected<void, FsError> Storage::write_file(const StoragePath& p, std::string_view bytes) const {
  // A fresh token after "w_" gives each write its own staged file, so concurrent writes never
  // share one.
  fs::path staged = stage_path(p.owner, "w_" + random_token(16));
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(FsError::Io);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A zero or negative result counts as failure. The partial staged file is removed so the stage
    // folder keeps no leftovers.
    if (n <= 0) {
      ::close(fd);
      ::unlink(staged.c_str());
      return std::unexpected(FsError::Io);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // On a failed commit the staged file is still in the stage folder and is removed here.
  auto result = commit(staged, p);
  if (!result) ::unlink(staged.c_str());
  return result;
}

std::expected<void, FsError> Storage::commit(const fs::path& staged, const StoragePath& dest) const {
  // The root cannot be replaced by a file. The parent folder must already exist, since commit
  // creates no folders.
  if (dest.is_root()) return std::unexpected(FsError::IsADirectory);
  auto full = resolve(dest);
  if (!full) return std::unexpected(full.error());
  struct stat st{};
  if (!stat_path(full->parent_path(), &st)) return std::unexpected(FsError::NotFound);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(FsError::NotADirectory);
  struct timespec previous{};
  bool had_previous = false;
  // The replaced file's mtime is kept, so the new file's stamp moves past it even when both writes
  // fall in one clock tick.
  if (stat_path(*full, &st)) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(FsError::IsADirectory);
    previous = st.st_mtim;
    had_previous = true;
  }
  // The stage folder lies inside the same files folder, so the rename swaps the file in place
  // without copying.
  if (::rename(staged.c_str(), full->c_str()) != 0) return std::unexpected(from_errno(errno));
  ::utimensat(AT_FDCWD, full->c_str(), nullptr, AT_SYMLINK_NOFOLLOW);  // now
  move_mtime_forward(*full, had_previous ? &previous : nullptr);
  return {};
}

// Returns an empty string when the file cannot be stat'd.
std::string Storage::stamp_of(const fs::path& file) {
  struct stat st{};
  if (!stat_path(file, &st)) return {};
  return format_stamp(st.st_mtim);
}

}  // namespace tolma_server
