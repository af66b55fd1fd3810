// The two dialogs the sync engine starts, run through the script runner:
// a user notification and the lock-conflict message. Both ignore a runner
// that cannot be started.
//
// Thread-safety: free functions; `show_lock_conflict_popup` blocks its caller
// until the dialog closes, so callers run it on a thread of their own.
#pragma once

#include <string_view>

#include "platform/commands.h"

namespace pelm::sync {

// Logs the message and starts a notification (does not wait).
void notify_user(platform::commands::Runner& runner, std::string_view message);

// Shows "{holder} is currently editing "{name}"..." and waits for OK.
void show_lock_conflict_popup(platform::commands::Runner& runner, std::string_view pelm_path,
                              std::string_view holder);

}  // namespace pelm::sync
