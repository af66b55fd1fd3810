// A debounced, recursive watcher of one folder tree. Paths that change are
// collected; once a path has had no event for the debounce time it is
// "settled", and every settled path is delivered to the handler in one batch.
// The kinds of change are not reported: receivers look at the file system
// themselves. Folders created inside the tree are watched as they appear,
// and the files already inside them are reported, so a file created together
// with its folder is never missed. When the kernel drops events (queue
// overflow), every file of the tree is reported and the batch says that
// events were lost, so a receiver can look for deletions itself.
//
// Linux implementation: inotify, one watch per folder.
//
// Thread-safety: the handler runs on the watcher's own thread, one batch at a
// time. `watch` and the destructor are called from the owning thread; the
// destructor stops the thread and waits for a running handler to return.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/io_error.h"

namespace pelm::platform::watcher {

struct Batch {
  std::vector<std::filesystem::path> paths;  // absolute, each once, in order of settling
  bool events_lost = false;                  // the kernel dropped events before this batch
};

struct WatchError {
  std::string message;
};

using Handler = std::function<void(std::expected<Batch, WatchError>)>;

class DebouncedWatcher {
 public:
  virtual ~DebouncedWatcher() = default;
  // Starts watching `root` and everything below it.
  virtual Status watch(const std::filesystem::path& root) = 0;
  // Paths seen but not yet delivered (tests wait on it).
  virtual std::size_t pending() const = 0;
};

// The inotify watcher. `clock` decides when a path has settled.
Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds debounce, Handler handler,
                                                 std::shared_ptr<Clock> clock = real_clock());

}  // namespace pelm::platform::watcher
