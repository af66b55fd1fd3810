// Helpers shared by the engine's source files (not part of its interface).
#pragma once

#include <atomic>
#include <memory>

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

}  // namespace pelm::sync
