// Logging out of the account: the local copy of the account goes away, but
// never a file whose content did not reach the server. One push runs first;
// what still could not be uploaded (and everything in "not uploaded") stays
// in place, and a notification says how many files were kept and where.
//
// Thread-safety: runs on the main thread while the application ends.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/commands.h"
#include "state/state.h"
#include "sync/sync.h"

namespace pelm::tray::logout {

struct Parts {
  std::filesystem::path sync_folder;
  std::shared_ptr<sync::SyncEngine> engine;  // may be empty: then every file is kept
  std::shared_ptr<state::SyncState> state;
  std::shared_ptr<platform::commands::Runner> commands;
  std::filesystem::path app_data_dir;  // removed; empty: left alone
};

// Returns the number of files kept in the sync folder.
std::size_t run(const Parts& parts);

}  // namespace pelm::tray::logout
