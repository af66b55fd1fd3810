// Helpers shared by the engine's source files (not part of its interface).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "common/log.h"
#include "sync/sync.h"

namespace pelm::sync {

inline std::shared_ptr<spdlog::logger> logger() { return log::get("pelm_drive::sync"); }

// Sets the watcher pause flag for the length of a scope.
class SyncEngine::PauseWatcher {
 public:
  explicit PauseWatcher(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
  ~PauseWatcher() { flag_.store(false); }
  PauseWatcher(const PauseWatcher&) = delete;
  PauseWatcher& operator=(const PauseWatcher&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The server listings one push looks at, one per folder, fetched on first
// use. A folder whose listing failed for good (it does not exist, or may
// not be listed) counts as empty; a temporary failure is remembered so
// every row of that folder waits for the next push.
struct SyncEngine::ServerView {
  std::map<std::string, Result<std::vector<FileEntry>>, std::less<>> listings;

  const Result<std::vector<FileEntry>>& list(Remote& client, std::string_view dir) {
    auto it = listings.find(dir);
    if (it == listings.end()) it = listings.emplace(std::string(dir), client.file_list(dir)).first;
    return it->second;
  }
};

// A local file's size and modification time (nanoseconds since the epoch);
// nothing when it is not a readable regular file.
struct LocalStat {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
};
std::optional<LocalStat> local_stat(const std::filesystem::path& file);

}  // namespace pelm::sync
