/*
 * Implements the debounced watcher with inotify, one watch per folder, on a thread that the
 * constructor starts and the destructor stops. Each pass of the loop looks again for roots that
 * have gone, hands every path quiet for the debounce time to the handler as one batch, then polls
 * the inotify descriptor and an eventfd with a short timeout and turns the events it reads into
 * pending paths. The watch map, roots, pending set, sequence counter and lost-events flag are
 * shared with watch() and pending() under mu_. The handler runs without that lock.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/watcher.h"

namespace pelm::platform::watcher {
namespace {
namespace fs = std::filesystem;

auto lg() { return log::get("pelm_drive::platform::watcher"); }

// IN_ONLYDIR and IN_DONT_FOLLOW make add_watch fail on files and on symbolic links.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_DONT_FOLLOW | IN_ONLYDIR;
// The longest real-time wait of the thread: it re-checks the clock at least
// this often, so a clock that tests move by hand is noticed promptly.
constexpr int kMaxPollMs = 50;
// How often roots that disappeared are looked for again.
constexpr auto kRootCheck = std::chrono::seconds(1);

class InotifyWatcher final : public DebouncedWatcher {
 public:
  InotifyWatcher(int inotify_fd, int wake_fd, std::chrono::milliseconds debounce, Handler handler,
                 std::shared_ptr<Clock> clock)
      : fd_(inotify_fd), wake_fd_(wake_fd), debounce_(debounce), handler_(std::move(handler)),
        clock_(std::move(clock)) {
    // The thread starts in the body, after every member initializer has run.
    thread_ = std::thread([this] { loop(); });
  }

  ~InotifyWatcher() override {
    // stop_ is set before the eventfd write that wakes poll, so the loop sees it when poll returns
    // and exits; join also waits for a handler that is running.
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wake_fd_);
  }

  Status watch(const fs::path& root) override {
    std::error_code ec;
    // A missing path or a permission error also reads as not a folder.
    if (!fs::is_directory(root, ec)) return std::unexpected(IoError::other(fmt::format("not a folder: {}", root.string())));
    std::lock_guard lock(mu_);
    // errno still holds the inotify_add_watch failure here. The root joins roots_ only once it is
    // watched.
    if (add_watch(root) < 0) {
      return std::unexpected(IoError::other(fmt::format("cannot watch {}: {}", root.string(), std::strerror(errno))));
    }
    roots_.push_back(root);
    // Files that already exist when watching starts are not reported.
    add_tree(root, /*report=*/false);
    return {};
  }

  std::size_t pending() const override {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  // --- watches (mu_ held) ---------------------------------------------------

  int add_watch(const fs::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd >= 0) dirs_[wd] = dir;
    return wd;
  }

  // Watches every folder below `dir`; with `report`, notes every file and
  // folder found (they may have appeared before their folder was watched).
  void add_tree(const fs::path& dir, bool report) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Symbolic links to folders are neither watched nor, by the iterator's default options,
      // descended into.
      const bool is_dir = it->is_directory(ec) && !it->is_symlink(ec);
      if (is_dir && add_watch(it->path()) < 0)
        lg()->warn("[Watcher] cannot watch {}: {}", it->path().string(), std::strerror(errno));
      // Folders are noted as well as files.
      if (report) note(it->path());
    }
  }

  // Watches a root again that was deleted or moved away and is back. What
  // happened in between is unknown, so the next batch says events were lost.
  void rewatch_roots() {
    for (const auto& root : roots_) {
      // A root is still watched if some watch descriptor maps to its path. IN_IGNORED after a
      // deletion and drop_tree after a move both remove that entry.
      if (std::ranges::any_of(dirs_, [&](const auto& entry) { return entry.second == root; })) continue;
      std::error_code ec;
      if (!fs::is_directory(root, ec) || add_watch(root) < 0) continue;
      add_tree(root, /*report=*/false);
      events_lost_ = true;
      note(root);
      lg()->info("[Watcher] watching {} again", root.string());
    }
  }

  // Forgets the watches of `dir` and every folder below it (moved away).
  void drop_tree(const fs::path& dir) {
    // The trailing slash keeps /a/bc from matching a drop of /a/b.
    const std::string prefix = dir.string() + "/";
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->second == dir || it->second.string().starts_with(prefix)) {
        ::inotify_rm_watch(fd_, it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void note(const fs::path& p) {
    const auto now = clock_->steady_now();
    // A path that is already pending keeps its first sequence number and only moves its last time.
    // For example, a noted as 0, then b as 1, then a again, still settles as a before b.
    auto [it, inserted] = pending_.try_emplace(p, Pending{now, order_++});
    if (!inserted) it->second.last = now;
  }

  void handle_event(const inotify_event& ev) {
    // Overflow events carry no usable watch descriptor, so they are handled before the lookup.
    // Every root is rescanned with report on.
    if (ev.mask & IN_Q_OVERFLOW) {
      events_lost_ = true;
      for (const auto& root : roots_) add_tree(root, /*report=*/true);
      return;
    }
    auto dir = dirs_.find(ev.wd);
    // Events already queued for watches that drop_tree removed end up here and are ignored.
    if (dir == dirs_.end()) return;
    // The kernel sends IN_IGNORED once a watch is gone, either because its folder was deleted or
    // because of inotify_rm_watch.
    if (ev.mask & IN_IGNORED) {
      dirs_.erase(dir);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      const fs::path gone = dir->second;
      note(gone);
      // A root moved away keeps its watch at the new place: drop it, so
      // the root is watched again once a folder is back at its path.
      if ((ev.mask & IN_MOVE_SELF) && std::ranges::find(roots_, gone) != roots_.end()) drop_tree(gone);
      return;
    }
    // Events without a name concern the watched folder itself and carry nothing further to note.
    if (ev.len == 0) return;
    const fs::path path = dir->second / ev.name;
    note(path);
    if (!(ev.mask & IN_ISDIR)) return;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      if (add_watch(path) < 0) lg()->warn("[Watcher] cannot watch {}: {}", path.string(), std::strerror(errno));
      // The scan after the watch picks up files created before the watch existed. Paths noted
      // twice merge in pending_.
      add_tree(path, /*report=*/true);
    } else if (ev.mask & IN_MOVED_FROM) {
      // A folder moved within the tree is watched again when its IN_MOVED_TO arrives at the new
      // path.
      drop_tree(path);
    }
  }

  // --- thread -----------------------------------------------------------------

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // The descriptor is non-blocking, so reading stops with EAGAIN once the queue is empty.
      if (n <= 0) return;  // EAGAIN: drained
      std::lock_guard lock(mu_);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle_event(*ev);
        // Each record is the header followed by ev->len bytes of padded name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  // Takes the settled paths out of the pending set; also returns how long
  // until the next one settles.
  Batch take_settled(Clock::Duration& next_in) {
    std::lock_guard lock(mu_);
    Batch batch;
    const auto now = clock_->steady_now();
    // It stays at max when nothing is pending, and the poll timeout then becomes kMaxPollMs.
    next_in = Clock::Duration::max();
    std::vector<std::pair<std::uint64_t, fs::path>> settled;
    for (auto it = pending_.begin(); it != pending_.end();) {
      const auto age = now - it->second.last;
      // For example, with a 2000 ms debounce and a last event at t=0: at t=1900 the age is 1900,
      // the path stays, and next_in becomes 100 ms.
      if (age >= debounce_) {
        settled.emplace_back(it->second.order, it->first);
        it = pending_.erase(it);
      } else {
        next_in = std::min<Clock::Duration>(next_in, debounce_ - age);
        ++it;
      }
    }
    // Pairs sort by sequence number first, which gives the order in which the paths were first
    // noted.
    std::ranges::sort(settled);
    for (auto& [order, path] : settled) batch.paths.push_back(std::move(path));
    // The lost flag is kept until a non-empty batch can carry it.
    if (!batch.paths.empty()) {
      batch.events_lost = events_lost_;
      events_lost_ = false;
    }
    return batch;
  }

  void loop() {
    // The first pass checks the roots at once.
    auto next_root_check = clock_->steady_now();
    while (!stop_) {
      if (clock_->steady_now() >= next_root_check) {
        std::lock_guard lock(mu_);
        rewatch_roots();
        next_root_check = clock_->steady_now() + kRootCheck;
      }
      Clock::Duration next_in{};
      Batch batch = take_settled(next_in);
      // take_settled has released mu_, so watch() and pending() do not block while the handler
      // runs.
      if (!batch.paths.empty()) deliver(std::move(batch));
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_in).count();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // For example, 100 ms is clamped to 50 and 0.4 ms, which truncates to 0, becomes 1, so the
      // loop never spins with a zero timeout.
      const int timeout = static_cast<int>(std::clamp<long long>(wait_ms, 1, kMaxPollMs));
      const int rc = ::poll(fds, 2, timeout);
      // Any failure other than an interrupted call is reported to the handler, and the loop waits
      // kMaxPollMs through the clock before polling again.
      if (rc < 0 && errno != EINTR) {
        deliver(std::unexpected(WatchError{fmt::format("poll failed: {}", std::strerror(errno))}));
        clock_->sleep_for(std::chrono::milliseconds(kMaxPollMs));
      }
      // The eventfd is never read: a wake-up only ends the poll so that stop_ is checked.
      if (rc > 0 && (fds[0].revents & POLLIN)) read_events();
    }
  }

  // Exceptions from the handler are logged and dropped so that the thread keeps running.
  void deliver(std::expected<Batch, WatchError> item) {
    try {
      handler_(std::move(item));
    } catch (const std::exception& e) {
      lg()->error("[Watcher] handler failed: {}", e.what());
    } catch (...) {
      lg()->error("[Watcher] handler failed");
    }
  }

  // last is the time of the latest event for the path; order is the sequence number of its first
  // note.
  struct Pending {
    Clock::SteadyTime last;
    std::uint64_t order;
  };

  const int fd_;
  const int wake_fd_;
  const Clock::Duration debounce_;
  const Handler handler_;
  const std::shared_ptr<Clock> clock_;
  // It is written on the owning thread and read by the loop, so it is atomic rather than guarded
  // by mu_.
  std::atomic<bool> stop_{false};

  // It is mutable so that the const pending() can lock it.
  mutable std::mutex mu_;
  std::unordered_map<int, fs::path> dirs_;  // watch descriptor -> folder
  std::vector<fs::path> roots_;
  std::map<fs::path, Pending> pending_;
  std::uint64_t order_ = 0;
  // Set by an overflow or by a root being watched again, and cleared by the next non-empty batch.
  bool events_lost_ = false;

  std::thread thread_;  // last: starts after every field above exists
};

}  // namespace

Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds debounce, Handler handler,
                                                 std::shared_ptr<Clock> clock) {
  // Non-blocking, so read_events can drain until EAGAIN.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::other(fmt::format("inotify: {}", std::strerror(errno))));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // errno is saved before close can overwrite it.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::other(fmt::format("eventfd: {}", std::strerror(err))));
  }
  // The watcher now owns both descriptors and closes them in its destructor.
  return std::make_unique<InotifyWatcher>(fd, wake, debounce, std::move(handler), std::move(clock));
}

}  // namespace pelm::platform::watcher
