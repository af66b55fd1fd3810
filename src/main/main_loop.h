// The main thread's loop: platform events, tray clicks, the progress panel,
// and the status refresh (every 3 s, or at once when locks changed).
//
// Thread-safety: runs on the main thread only; the flags are shared with the
// worker threads.
#pragma once

#include <atomic>
#include <memory>

#include "common/clock.h"
#include "file_locks/file_locks.h"
#include "platform/app.h"
#include "progress/progress.h"
#include "progress/window.h"
#include "state/state.h"
#include "tolma/tolma.h"
#include "tray/tray.h"

namespace pelm::main {

using Flag = std::shared_ptr<std::atomic<bool>>;

// What the main loop and the shutdown work with.
struct Running {
  platform::app::App& app;
  std::shared_ptr<Clock> clock;
  tray::TrayApp& tray;
  progress::ProgressWindow& panel;
  progress::SharedProgress progress;
  std::shared_ptr<state::SyncState> state;
  std::shared_ptr<tolma::TolmaClient> client;
  std::shared_ptr<file_locks::FileLockManager> locks;
  Flag stop, locks_changed, notify_finished;
};

// Reads the counters and the connection and sets the menu, icon and tooltip.
void refresh_status(Running& r);

// One pass of the loop: pending events, the idle sleep, tray clicks, the
// panel, the lock lines when locks changed, and the status when it is due
// (`last_refresh` is moved on). Returns whether the status was refreshed.
bool main_loop_pass(Running& r, Clock::SteadyTime& last_refresh);

// Passes until the stop flag is set, then publishes the final state once.
void main_loop(Running& r);

}  // namespace pelm::main
