// Turns the folder watcher's batches into sync work: created, modified and
// deleted files go to the engine, followed by one early push per batch;
// office owner files ("~$Report.docx") lock the document they stand for on
// the server while they exist and release it when they go away. Temporary
// and system names and the "not uploaded" folder are ignored.
//
// Thread-safety: `handle` runs on the watcher's thread, one batch at a time.
// Pushes, locks and releases run on short-lived threads through `spawn`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/commands.h"
#include "platform/watcher.h"
#include "state/state.h"
#include "sync/sync.h"

namespace pelm::main {

class WatcherHandler {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  // `spawn` starts a task on a thread of its own (tests may run it inline).
  WatcherHandler(std::filesystem::path sync_folder, std::shared_ptr<sync::SyncEngine> engine,
                 std::shared_ptr<state::SyncState> state, std::shared_ptr<platform::commands::Runner> commands,
                 Spawn spawn);

  void handle(const std::expected<platform::watcher::Batch, platform::watcher::WatchError>& batch);

 private:
  void owner_file(const std::filesystem::path& path, const std::string& rel, const std::string& name);
  // Run on threads of their own; they hold shares of what they use.
  static void lock_document(sync::SyncEngine& engine, const std::shared_ptr<platform::commands::Runner>& commands,
                            const Spawn& spawn, const std::string& pelm_path);
  static void release_document(sync::SyncEngine& engine, const std::string& pelm_path);

  const std::filesystem::path sync_folder_;
  const std::shared_ptr<sync::SyncEngine> engine_;
  const std::shared_ptr<state::SyncState> state_;
  const std::shared_ptr<platform::commands::Runner> commands_;
  const Spawn spawn_;
};

// Starts `task` on a detached thread; a thread that cannot start is fatal.
void spawn_detached(std::function<void()> task);

// The document an office owner file stands for, looked up among the
// entries of its folder (`siblings`, in listing order).
std::string owner_file_document(const std::string& owner_name, const std::vector<std::string>& siblings);

// True for names the watcher ignores (last path component).
bool ignored_name(std::string_view name);

}  // namespace pelm::main
