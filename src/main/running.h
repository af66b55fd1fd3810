// The running menu-bar application: assembly of the shared objects and
// threads after login, the main loop on the main thread, and the shutdown.
//
// Thread-safety: everything here runs on the main thread; the objects it
// builds are shared with the worker threads it starts.
#pragma once

#include <atomic>
#include <memory>

#include "config/config.h"
#include "tolma/tolma.h"

namespace pelm::main {

// Builds the application around the logged-in client, runs the main loop
// until the stop flag is set, then releases locks and logs out. Returns the
// exit status.
int run_application(const config::AppConfig& cfg, std::shared_ptr<tolma::TolmaClient> client);

// Blocks SIGINT in the calling thread and in every thread started after it,
// so that only the Ctrl-C thread of the main loop receives it.
void block_interrupt_signal();

}  // namespace pelm::main
