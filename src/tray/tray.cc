/*
 * Drives the menu-bar status item: its icon dot and tooltip, and a menu that update_menu rebuilds
 * only when a signature of its content changes. Each rebuild records fresh item ids in the id
 * fields and in the id-to-value pair lists. process_events then maps clicked ids back to actions
 * through those records. refresh_locks edits the lock lines of the latest menu in place, without a
 * rebuild. Actions that block (invites, folder choice, sharing) run on detached threads that hold
 * copies of the shared pointers and strings they need, while stop_ is the only way the tray asks
 * the program to end.
 */
#include "tray/tray.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/log.h"
#include "config/config.h"
#include "config/paths.h"
#include "gateway/gateway.h"
#include "main/watcher_handler.h"
#include "obfuscate/obfuscate.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "tray/help_texts.h"
#include "tray/labels.h"
#include "tray/logout.h"

namespace pelm::tray {
namespace fs = std::filesystem;
using platform::status::Menu;

namespace {

auto lg() { return log::get("pelm_drive::tray"); }

PELM_SCRAMBLED(kAppTitle, 9, "PelmDrive");
PELM_SCRAMBLED(kFilesSynced, 12, "files synced");
PELM_SCRAMBLED(kSyncingTail, 15, " — Syncing...");
PELM_SCRAMBLED(kDisconnectedTail, 17, " — Disconnected");
PELM_SCRAMBLED(kStartingTooltip, 39, "PelmDrive — Starting up, please wait.");
PELM_SCRAMBLED(kOpenFolder, 14, "Open folder…");
PELM_SCRAMBLED(kChooseFolders, 25, "Choose folders to sync...");
PELM_SCRAMBLED(kLogOut, 26, "Log out and forget account");
PELM_SCRAMBLED(kQuit, 4, "Quit");
PELM_SCRAMBLED(kTitleLine1, 20, "Pelm Drive for Linux");
PELM_SCRAMBLED(kTitleLine2, 27, "Two-way sync with your team");
PELM_SCRAMBLED(kReconnecting, 31, "⚠ Reconnecting to the server.");
PELM_SCRAMBLED(kAuthFailed, 53, "✗ Sign-in rejected: use Log out, then sign in again");
PELM_SCRAMBLED(kPendingPrefix, 11, "To upload: ");
PELM_SCRAMBLED(kStorageLabel, 7, "Storage");
PELM_SCRAMBLED(kFilesLabel, 5, "Files");
PELM_SCRAMBLED(kRetryAll, 9, "Retry all");
PELM_SCRAMBLED(kInvitations, 19, "share invitation(s)");
PELM_SCRAMBLED(kDismiss, 7, "Dismiss");
PELM_SCRAMBLED(kShareTitle, 8, "Share…");
PELM_SCRAMBLED(kHelpTitle, 9, "Help menu");
// Passed to this same executable so that the child process shows the folder picker.
PELM_SCRAMBLED(kPickFoldersOption, 14, "--pick-folders");
// This is both a menu word and the name of the sync-folder subfolder that refused_files lists and
// retry empties.
PELM_SCRAMBLED(kNotUploaded, 12, "not uploaded");
PELM_SCRAMBLED(kIconFailed, 4, "icon");
PELM_SCRAMBLED(kItemFailed, 9, "tray item");

// These are display caps only: the invitation header still counts every pending invite, while at
// most 15 get accept and dismiss lines.
constexpr std::size_t kRecentShown = 5;
constexpr std::size_t kInvitesShown = 15;

// Puts sep between entries and not before the first; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Linear search, where the first match wins. The returned pointer points into the vector and
// dangles once update_menu clears it.
const std::string* find_id(const std::vector<std::pair<std::string, std::string>>& items, const std::string& id) {
  for (const auto& [item_id, value] : items)
    if (item_id == id) return &value;
  return nullptr;
}

// Sorted so that the before-and-after comparison in choose_folders ignores order.
std::vector<std::string> sorted_excluded() {
  auto list = config::AppConfig::load().excluded_folders;
  std::ranges::sort(list);
  return list;
}

}  // namespace

// choose_id_ and retry_all_id_ stay empty here; this first menu only offers open, log out and quit
// until update_menu runs.
TrayApp::TrayApp(fs::path sync_folder, Flag stop, std::shared_ptr<platform::status::StatusItem> item,
                 std::shared_ptr<platform::commands::Runner> commands)
    : sync_folder_(std::move(sync_folder)), stop_(std::move(stop)), item_(std::move(item)),
      commands_(std::move(commands)), self_exe_(platform::desktop::self_executable()) {
  if (!item_) fatal(kItemFailed.str());
  show_state(76, 175, 80, kStartingTooltip.str());
  auto menu = Menu::create();
  menu->append(kAppTitle.str(), false);
  menu->append_separator();
  open_id_ = menu->append(kOpenFolder.str(), true);
  logout_id_ = menu->append(kLogOut.str(), true);
  menu->append_separator();
  quit_id_ = menu->append(kQuit.str(), true);
  item_->set_menu(menu);
}

// The icon must be kIconSize squared pixels of four bytes each; any other size ends the program
// through fatal.
void TrayApp::show_state(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::string tooltip) {
  const auto icon = make_icon(r, g, b);
  if (icon.size() != static_cast<std::size_t>(platform::status::kIconSize * platform::status::kIconSize * 4))
    fatal(kIconFailed.str());
  item_->set_icon(icon);
  item_->set_tooltip(std::move(tooltip));
}

namespace {
// Shown while the engine has paused because the sync folder is gone.
constexpr std::string_view kFolderMissing = "⚠ Sync folder missing — sync paused";
}  // namespace

// Without an engine, the folder is never reported missing.
bool TrayApp::folder_missing() const { return engine_ && engine_->sync_folder_missing(); }

void TrayApp::set_connected(std::uint64_t synced) {
  if (folder_missing()) return show_state(244, 67, 54, fmt::format("{} — {}", kAppTitle.str(), kFolderMissing));
  show_state(76, 175, 80, fmt::format("{} — {} {}", kAppTitle.str(), synced, kFilesSynced.str()));
}
void TrayApp::set_syncing() {
  // Delegates so that the folder-missing tooltip wins; the 0 is never shown in that case.
  if (folder_missing()) return set_connected(0);
  show_state(255, 152, 0, kAppTitle.str() + kSyncingTail.str());
}
void TrayApp::set_disconnected() { show_state(244, 67, 54, kAppTitle.str() + kDisconnectedTail.str()); }

// Only regular files directly inside the subfolder are listed. A missing folder or a read error
// stops the loop, giving an empty or partial list.
std::vector<std::string> TrayApp::refused_files() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(sync_folder_ / kNotUploaded.str(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
  }
  return names;
}

// Connection problems take precedence, then the missing folder, then pending uploads. For example,
// Connected with pending 3 gives "To upload: 3"; with pending 0 and synced 12 it gives "✓ 12 files
// synced".
std::string TrayApp::status_line(std::uint64_t synced, std::uint64_t pending) const {
  switch (conn_state_) {
    case tolma::ConnState::Reconnecting: return kReconnecting.str();
    case tolma::ConnState::AuthFailed: return kAuthFailed.str();
    case tolma::ConnState::Connected: break;
  }
  if (folder_missing()) return std::string(kFolderMissing);
  if (pending > 0) return fmt::format("{}{}", kPendingPrefix.str(), pending);
  return fmt::format("✓ {} {}", synced, kFilesSynced.str());
}

void TrayApp::update_menu(std::uint64_t synced, std::uint64_t pending, const std::vector<std::string>& recent,
                          const progress::SharedProgress& progress) {
  const auto storage = progress::get_storage(progress);
  const auto refused = refused_files();
  const auto invites = engine_ ? engine_->pending_invites() : std::vector<sync::ShareInvite>{};
  std::vector<std::string> uids;
  for (const auto& inv : invites) uids.push_back(inv.uid);
  // List entries are joined with the control character 0x1F, so they stay apart from the '|'
  // between fields.
  const std::string sep = "\x1f";
  std::string signature =
      fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", tolma::to_string(conn_state_), folder_missing(), synced, pending,
                  storage[0],
                  storage[1], storage[2], storage[3], joined(recent, sep), joined(refused, sep), joined(uids, sep));
  // An unchanged signature keeps the current menu and every recorded id. Lock lines then change
  // only through refresh_locks.
  if (menu_signature_ == signature) return;
  menu_signature_ = std::move(signature);

  auto menu = Menu::create();
  menu->append(kTitleLine1.str(), false);
  menu->append(kTitleLine2.str(), false);
  menu->append(status_line(synced, pending), false);
  // The second value is shown as a divisor only when it is non-zero. For example, storage[0] =
  // 1572864 with storage[1] = 0 gives "Storage: 1.5 MB".
  if (storage[0] != 0 || storage[1] != 0)
    menu->append(storage[1] != 0 ? fmt::format("{}: {} / {}", kStorageLabel.str(), fmt_size(storage[0]),
                                               fmt_size(storage[1]))
                                 : fmt::format("{}: {}", kStorageLabel.str(), fmt_size(storage[0])),
                 false);
  if (storage[2] != 0 || storage[3] != 0)
    menu->append(storage[3] != 0 ? fmt::format("{}: {} / {}", kFilesLabel.str(), storage[2], storage[3])
                                 : fmt::format("{}: {}", kFilesLabel.str(), storage[2]),
                 false);
  if (!recent.empty()) {
    menu->append_separator();
    for (std::size_t i = 0; i < std::min(recent.size(), kRecentShown); ++i) menu->append(recent[i], false);
  }

  // Ids of the previous menu are dropped here, so clicks on them fall through to the unhandled
  // branch.
  retry_items_.clear();
  retry_all_id_.clear();
  if (!refused.empty()) {
    menu->append_separator();
    menu->append(fmt::format("✗ {} {}", refused.size(), kNotUploaded.str()), false);
    retry_all_id_ = menu->append(kRetryAll.str(), true);
    for (const auto& name : refused) retry_items_.emplace_back(menu->append(fmt::format("  ↻ {}", name), true), name);
  }

  accept_items_.clear();
  dismiss_items_.clear();
  if (!invites.empty()) {
    menu->append_separator();
    menu->append(fmt::format("📥 {} {}", invites.size(), kInvitations.str()), false);
    for (std::size_t i = 0; i < std::min(invites.size(), kInvitesShown); ++i) {
      const auto& inv = invites[i];
      accept_items_.emplace_back(menu->append(fmt::format("  ✅ {} — {}", inv.name, inv.sender), true), inv.uid);
      dismiss_items_.emplace_back(menu->append(fmt::format("    ✖ {}", kDismiss.str()), true), inv.uid);
    }
  }

  menu->append_separator();
  // This is the header's index; refresh_locks inserts lock line k at header_pos + k, directly
  // below it.
  const std::size_t header_pos = menu->items().size();
  const std::string header_id = menu->append(kNoLocksText.str(), false);
  lock_section_.reset();
  // Without a lock manager, the header keeps its no-locks text for good. The stored labels start
  // as that header alone, so the first refresh compares against it.
  if (file_lock_mgr_) lock_section_ = LockSection{menu, header_id, header_pos, {}, {kNoLocksText.str()}};

  share_items_.clear();
  menu->append_separator();
  auto share = menu->append_submenu(kShareTitle.str(), true);
  build_share_menu(sync_folder_, *share, share_items_);

  menu->append_separator();
  add_help(*menu->append_submenu(kHelpTitle.str(), true));

  menu->append_separator();
  open_id_ = menu->append(kOpenFolder.str(), true);
  choose_id_ = menu->append(kChooseFolders.str(), true);
  logout_id_ = menu->append(kLogOut.str(), true);
  menu->append_separator();
  quit_id_ = menu->append(kQuit.str(), true);

  item_->set_menu(menu);
  // Fills the lock lines at once rather than waiting for the next timer tick.
  refresh_locks();
}

// Separators go between sections, never before the first one.
void TrayApp::add_help(Menu& menu) {
  const auto sections = help_sections();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) menu.append_separator();
    menu.append(sections[i].first, false);
    for (const auto& line : sections[i].second) menu.append(line, false);
  }
}

// labels[0] always exists and goes to the header; line k goes to line_ids[k-1]. Missing rows are
// inserted and surplus rows are removed from the end. For example, going from 3 lines to 1
// rewrites the header and the first line, then removes two.
void TrayApp::refresh_locks() {
  if (!lock_section_ || !file_lock_mgr_) return;
  LockSection& ls = *lock_section_;
  std::vector<OtherLock> others;
  for (auto& [path, info] : file_lock_mgr_->snapshot_other_held()) others.push_back({path, info.owner, info.expires});
  const auto labels = lock_labels(file_lock_mgr_->snapshot_held_by_us(), others, client_ ? client_->username() : "");
  // Identical labels leave the menu untouched.
  if (labels == ls.labels) return;
  ls.menu->set_text(ls.header_id, labels[0]);
  for (std::size_t k = 1; k < labels.size(); ++k) {
    if (k - 1 < ls.line_ids.size())
      ls.menu->set_text(ls.line_ids[k - 1], labels[k]);
    else
      ls.line_ids.push_back(ls.menu->insert(ls.header_pos + k, labels[k], false));
  }
  while (ls.line_ids.size() > labels.size() - 1) {
    ls.menu->remove(ls.line_ids.back());
    ls.line_ids.pop_back();
  }
  ls.labels = labels;
}

void TrayApp::start_task(std::function<void()> task) { main::spawn_detached(std::move(task)); }

// Drains every queued event in one call. The fixed action ids are checked first, then the recorded
// lists in the order accept, dismiss, retry, share.
void TrayApp::process_events() {
  while (auto event = item_->try_recv_event()) {
    const std::string& id = event->id;
    if (id == open_id_) {
      if (auto st = platform::desktop::open_path(*commands_, sync_folder_); !st)
        lg()->warn("[Tray] cannot open {}: {}", sync_folder_.string(), st.error().message);
    } else if (!choose_id_.empty() && id == choose_id_) {
      start_task([this] { choose_folders(); });
    } else if (id == logout_id_) {
      log_out();
    } else if (!retry_all_id_.empty() && id == retry_all_id_) {
      retry(std::nullopt);
    } else if (id == quit_id_) {
      // Quit only sets the stop flag.
      stop_->store(true);
    } else if (const std::string* uid = find_id(accept_items_, id)) {
      if (engine_)
        start_task([engine = engine_, uid = *uid] {
          if (auto st = engine->accept_invite(uid))
            lg()->info("[Tray] Accepted invite UID {}", uid);
          else
            lg()->error("[Tray] Accept failed for UID {}: {}", uid, st.error().message);
        });
    } else if (const std::string* uid = find_id(dismiss_items_, id)) {
      if (engine_)
        start_task([engine = engine_, uid = *uid] {
          if (auto st = engine->dismiss_invite(uid))
            lg()->info("[Tray] Dismissed invite UID {}", uid);
          else
            lg()->error("[Tray] Dismiss failed for UID {}: {}", uid, st.error().message);
        });
    } else if (const std::string* name = find_id(retry_items_, id)) {
      retry(*name);
    } else if (const std::string* path = find_id(share_items_, id)) {
      // Share clicks do nothing until a client is set.
      if (client_) share(*path);
    } else {
      lg()->warn(
          "[Tray] Unhandled MenuEvent id={} (open=\"{}\" logout=\"{}\" retry_all=\"{}\" exit=\"{}\" retry_n={} "
          "invite_accept_n={} invite_dismiss_n={})",
          id, open_id_, logout_id_, retry_all_id_, quit_id_, retry_items_.size(), accept_items_.size(),
          dismiss_items_.size());
    }
  }
}

// Moves files from the refused subfolder back to the top of the sync folder: all of them, or just
// the one named `only`.
void TrayApp::retry(const std::optional<std::string>& only) {
  const fs::path folder = sync_folder_ / kNotUploaded.str();
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  std::vector<fs::path> entries;
  // Entries are collected first, so moving them cannot disturb the directory iteration.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!only || it->path().filename() == *only) entries.push_back(it->path());
  for (const auto& entry : entries) {
    const fs::path target = sync_folder_ / entry.filename();
    // Never over an existing file: a retried copy must not destroy another.
    if (fs::exists(fs::symlink_status(target, ec))) {
      lg()->warn("[Tray] not retrying {}: {} already exists", entry.filename().string(), target.string());
      continue;
    }
    fs::rename(entry, target, ec);
    // If rename fails, the code copies instead and removes the source only when the copy
    // succeeded, so content is never lost.
    if (ec) {
      std::error_code copy_ec;
      fs::copy(entry, target, fs::copy_options::recursive, copy_ec);
      if (!copy_ec) fs::remove_all(entry, copy_ec);
    }
  }
}

// App data is removed only when the home directory is known; the empty path tells logout::run to
// leave it alone. The program then starts itself again and stops.
void TrayApp::log_out() {
  const bool home_known = platform::dirs::home().has_value();
  logout::run(logout::Parts{sync_folder_, engine_, store_, commands_,
                            home_known ? config::app_data_dir() : fs::path()});
  if (self_exe_) {
    if (auto st = commands_->start(self_exe_->string(), {}); !st)
      lg()->warn("[Tray] cannot restart: {}", st.error().message);
  }
  stop_->store(true);
}

// Runs on a task thread and blocks while the picker runs. The program restarts only if the sorted
// exclusion list changed.
void TrayApp::choose_folders() {
  if (!self_exe_) return;
  const auto before = sorted_excluded();
  if (auto r = commands_->run(self_exe_->string(), {kPickFoldersOption.str()}, ""); !r)
    lg()->warn("[Tray] folder picker did not run: {}", r.error().message);
  const auto after = sorted_excluded();
  if (before != after) {
    commands_->start(self_exe_->string(), {});
    stop_->store(true);
  }
}

// The public URL is read from the configuration on the task thread at share time.
void TrayApp::share(const std::string& item_path) {
  start_task([commands = commands_, folder = sync_folder_.string(), item_path, client = client_] {
    gateway::share_from_tray(*commands, folder, item_path, client, config::AppConfig::load().public_url);
  });
}

// The loop never ends, so tray and app must stay alive for the whole process. Each refresh runs on
// the main thread through dispatch_main.
void start_live_lock_updates(TrayApp& tray, platform::app::App& app) {
  main::spawn_detached([&tray, &app] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      app.dispatch_main([&tray] { tray.refresh_locks(); });
    }
  });
}

}  // namespace pelm::tray
