// The menu-bar entry: icon with a state dot, tooltip and the menu with
// status, storage, recent activity, refused uploads with retry actions,
// share invitations, live lock lines, the Share submenu, Help, and the
// actions open folder, choose folders, log out and quit.
//
// Thread-safety: main thread only. Blocking work (server requests, child
// processes, dialogs) runs on short-lived threads holding shares of what
// they use; the live lock timer only queues work on the main queue.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_locks/file_locks.h"
#include "platform/app.h"
#include "platform/commands.h"
#include "platform/status_item.h"
#include "progress/progress.h"
#include "state/state.h"
#include "sync/sync.h"
#include "tolma/tolma.h"

namespace pelm::tray {

using Flag = std::shared_ptr<std::atomic<bool>>;

class TrayApp {
 public:
  // Puts the status item up with its first, short menu.
  TrayApp(std::filesystem::path sync_folder, Flag stop, std::shared_ptr<platform::status::StatusItem> item,
          std::shared_ptr<platform::commands::Runner> commands);

  void set_client(std::shared_ptr<tolma::TolmaClient> client) { client_ = std::move(client); }
  void set_engine(std::shared_ptr<sync::SyncEngine> engine) { engine_ = std::move(engine); }
  void set_file_lock_mgr(std::shared_ptr<file_locks::FileLockManager> mgr) { file_lock_mgr_ = std::move(mgr); }
  void set_store(std::shared_ptr<state::SyncState> store) { store_ = std::move(store); }
  void set_conn_state(tolma::ConnState state) { conn_state_ = state; }
  // The program restarted by log out and folder choice (tests replace it).
  void set_self_executable(std::filesystem::path exe) { self_exe_ = std::move(exe); }

  // Rebuilds the menu when its content changed.
  void update_menu(std::uint64_t synced, std::uint64_t pending, const std::vector<std::string>& recent,
                   const progress::SharedProgress& progress);
  void set_connected(std::uint64_t synced);
  void set_syncing();
  void set_disconnected();

  // Handles every click that arrived.
  void process_events();
  // Refreshes the lock lines in place (the live lock updates and the main
  // loop when locks changed).
  void refresh_locks();

  // Ids of the current menu (tests).
  const std::string& quit_id() const { return quit_id_; }
  const std::string& logout_id() const { return logout_id_; }

 private:
  struct LockSection {
    std::shared_ptr<platform::status::Menu> menu;
    std::string header_id;
    std::size_t header_pos = 0;
    std::vector<std::string> line_ids;
    std::vector<std::string> labels;
  };

  void show_state(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::string tooltip);
  std::vector<std::string> refused_files() const;
  std::string status_line(std::uint64_t synced, std::uint64_t pending) const;
  bool folder_missing() const;
  void add_help(platform::status::Menu& menu);
  void log_out();
  void retry(const std::optional<std::string>& only);
  void choose_folders();
  void share(const std::string& path);
  void start_task(std::function<void()> task);

  const std::filesystem::path sync_folder_;
  const Flag stop_;
  const std::shared_ptr<platform::status::StatusItem> item_;
  const std::shared_ptr<platform::commands::Runner> commands_;
  std::optional<std::filesystem::path> self_exe_;

  std::shared_ptr<tolma::TolmaClient> client_;
  std::shared_ptr<sync::SyncEngine> engine_;
  std::shared_ptr<file_locks::FileLockManager> file_lock_mgr_;
  std::shared_ptr<state::SyncState> store_;
  tolma::ConnState conn_state_ = tolma::ConnState::Connected;

  std::string open_id_, choose_id_, logout_id_, quit_id_, retry_all_id_;
  std::vector<std::pair<std::string, std::string>> retry_items_;
  std::vector<std::pair<std::string, std::string>> accept_items_;
  std::vector<std::pair<std::string, std::string>> dismiss_items_;
  std::vector<std::pair<std::string, std::string>> share_items_;
  std::optional<std::string> menu_signature_;
  std::optional<LockSection> lock_section_;
};

// Starts the thread that queues a lock-line refresh on the main queue every
// 500 ms, for as long as the process lives.
void start_live_lock_updates(TrayApp& tray, platform::app::App& app);

}  // namespace pelm::tray
