/*
 * Builds and runs the application once the client is logged in. It opens the sync state and builds
 * the sync engine, plus the optional server event loop, share-invite scanner and file-lock
 * manager. These are wired into the tray, the folder watcher and the notification worker. Most
 * long-running parts run on detached threads that share one stop flag, while the main thread runs
 * main_loop until that flag is set. Shutdown then releases locks, waits up to three seconds for
 * the notify worker, logs out and ends the process with _Exit, so no static destructor runs under
 * live worker threads.
 */
#include "main/running.h"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/paths.h"
#include "file_locks/file_locks.h"
#include "finder_menu/finder_menu.h"
#include "locks/locks.h"
#include "main/main_loop.h"
#include "main/watcher_handler.h"
#include "notify_client/notify_client.h"
#include "obfuscate/obfuscate.h"
#include "platform/app.h"
#include "platform/commands.h"
#include "platform/status_item.h"
#include "platform/watcher.h"
#include "progress/progress.h"
#include "progress/window.h"
#include "share_invites/popup.h"
#include "share_invites/share_invites.h"
#include "state/state.h"
#include "sync/remote.h"
#include "sync/sync.h"
#include "tray/tray.h"

namespace pelm::main {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto lg() { return log::get("pelm_drive"); }

PELM_SCRAMBLED(kRootChanged, 47, "[PelmDrive] Remote root changed, clearing for: ");
PELM_SCRAMBLED(kAccountRoot, 14, "(account root)");
PELM_SCRAMBLED(kRemoveFailed, 46, "[PelmDrive] Could not remove old local entry: ");
PELM_SCRAMBLED(kNoMailboxEvents, 41, "[PelmDrive] Server events unavailable:   ");
PELM_SCRAMBLED(kMailboxEvents, 39, "[PelmDrive] Server event loop available");
PELM_SCRAMBLED(kKeptFolder, 12, "not uploaded");
PELM_SCRAMBLED(kWatcherCreateFailed, 12, "watcher fail");
PELM_SCRAMBLED(kWatchFailed, 12, "watch failed");
PELM_SCRAMBLED(kWatching, 20, "[Watcher] Watching: ");
PELM_SCRAMBLED(kSyncFolderIs, 22, "[PelmDrive] Sync dir: ");
PELM_SCRAMBLED(kReady, 34, "[PelmDrive] Ready, menu is running");
PELM_SCRAMBLED(kBye, 16, "[PelmDrive] Bye.");

// Count of 100 ms waits for the notify worker at shutdown: 30 steps give at most three seconds
// before logout goes ahead regardless.
constexpr int kNotifyWaitSteps = 30;

// Empties the sync folder of the copy of an earlier remote root, keeping
// the refused uploads.
void discard_old_root(const fs::path& sync_folder, const std::string& new_root) {
  // An empty new root is logged with the account-root label instead of a blank.
  lg()->info("{}{}", kRootChanged.str(), new_root.empty() ? kAccountRoot.str() : new_root);
  std::error_code ec;
  // Entries are collected first and removed afterwards so removal cannot disturb the directory
  // iteration; a listing error just ends the listing, and a failed removal is only logged, never
  // fatal.
  std::vector<fs::path> entries;
  for (auto it = fs::directory_iterator(sync_folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != kKeptFolder.str()) entries.push_back(it->path());
  for (const auto& e : entries) {
    std::error_code rm;
    fs::remove_all(e, rm);
    if (rm) lg()->warn("{}{}: {}", kRemoveFailed.str(), e.string(), rm.message());
  }
}

void start_thread(std::function<void()> body) { spawn_detached(std::move(body)); }

// Waits for SIGINT on a thread of its own and sets the stop flag each time.
void start_interrupt_thread(const Flag& stop) {
  start_thread([stop] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    for (;;) {
      int sig = 0;
      // sigwait can take SIGINT here only because block_interrupt_signal blocked it before the
      // threads started; the loop never ends, and the process exit stops this thread.
      if (sigwait(&set, &sig) == 0 && sig == SIGINT) stop->store(true);
    }
  });
}

void shutdown(Running& r) {
  r.locks->release_all();
  // run_notify_thread sets notify_finished after the worker has unregistered, so this wait gives
  // it time to use the session id before the client logs out.
  for (int i = 0; i < kNotifyWaitSteps && !r.notify_finished->load(); ++i) r.clock->sleep_for(100ms);
  r.client->logout();
  lg()->info("{}", kBye.str());
}

}  // namespace

void block_interrupt_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // Threads inherit the signal mask, so calling this before any thread is started leaves the
  // sigwait thread as the only receiver of SIGINT.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_application(const config::AppConfig& cfg, std::shared_ptr<tolma::TolmaClient> client) {
  const fs::path data_dir = config::app_data_dir();
  const fs::path sync_folder = cfg.sync_folder;
  auto clock = real_clock();
  auto commands = platform::commands::system_runner();

  auto state = state::SyncState::open(data_dir / config::kStateDbName.str());
  state->ensure_account(cfg.account_key());
  // When ensure_sync_root returns true, the local copy of the earlier root is cleared before the
  // engine is created, so the engine never starts from files of the other root.
  if (state->ensure_sync_root(cfg.remote_root)) discard_old_root(sync_folder, cfg.remote_root);

  auto progress = progress::new_shared(clock);
  auto remote = sync::tolma_remote(client);
  auto engine =
      sync::SyncEngine::create(remote, state, sync_folder, progress, cfg.remote_root, cfg.excluded_folders, clock, commands);

  // The server event loop exists only when the server accepts mailbox
  // change reports.
  std::shared_ptr<pelm::locks::LockManager> event_loop;
  // If the server refuses mailbox events, event_loop stays null; every later use of it checks for
  // that.
  if (auto r = client->enable_mailbox_events(); !r) {
    lg()->warn("{}{}", kNoMailboxEvents.str(), r.error().message);
  } else {
    event_loop = pelm::locks::LockManager::create(client, clock);
    lg()->info("{}", kMailboxEvents.str());
  }

  std::shared_ptr<share_invites::ShareInviteScanner> scanner;
  if (auto made = share_invites::ShareInviteScanner::create(client, clock)) {
    scanner = *made;
    // The scanner reaches the event loop only when both exist; the engine gets it either way.
    if (event_loop) event_loop->set_invite_scanner(scanner);
    lg()->info("[PelmDrive] Share invite scanner initialized");
    engine->set_invite_scanner(scanner);
  } else {
    lg()->warn("[PelmDrive] Share invite scanner unavailable: {}", made.error().message);
  }

  auto locks = file_locks::FileLockManager::create(remote, clock);
  engine->set_file_lock_mgr(locks);
  lg()->info("[PelmDrive] File lock manager initialized");

  if (scanner) {
    // Each new invitation gets a popup of its own.
    scanner->set_new_invite_callback([engine = std::weak_ptr(engine), commands](const sync::ShareInvite& invite) {
      start_thread([engine, commands, invite] {
        // Once the engine is gone the invitation is dropped without a popup.
        if (auto e = engine.lock()) share_invites::show_invite_popup(*commands, invite, *e);
      });
    });
  }

  // One flag stops every worker loop started below; the interrupt thread sets it, and the tray
  // receives it too.
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  start_thread([locks, stop] { locks->run_heartbeat_loop(stop); });

  auto shell = platform::status::HeadlessShell::create(data_dir);
  // Without the headless shell there is no tray, so startup ends here.
  if (!shell) fatal(fmt::format("tray item: {}", shell.error().message));
  platform::app::App& app = platform::app::shared();
  // The shell's state is published on each idle turn of the app's main loop.
  app.add_idle_hook([s = *shell] { s->publish(); });

  tray::TrayApp tray(sync_folder, stop, *shell, commands);
  tray.set_client(client);
  tray.set_engine(engine);
  tray.set_file_lock_mgr(locks);
  tray.set_store(state);
  tray.set_syncing();

  start_thread([engine, stop] { engine->run(stop); });
  if (event_loop) start_thread([event_loop, stop] { event_loop->run_event_loop(stop); });

  WatcherHandler handler(sync_folder, engine, state, commands, spawn_detached);
  // The callback holds the handler by reference; at shutdown the watcher is reset before anything
  // else in this scope ends, so its thread stops calling into the handler.
  auto watcher = platform::watcher::create(
      std::chrono::seconds(2), [&handler](const auto& batch) { handler.handle(batch); }, clock);
  if (!watcher) fatal(kWatcherCreateFailed.str());
  if (!(*watcher)->watch(sync_folder)) fatal(kWatchFailed.str());
  lg()->info("{}{}", kWatching.str(), sync_folder.string());

  Flag locks_changed = std::make_shared<std::atomic<bool>>(false);
  // Stored false once the client exists; only the end of run_notify_thread sets it back to true,
  // which shutdown waits for.
  Flag notify_finished = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<notify_client::NotifyClient> notify =
      notify_client::NotifyClient::create(client, client->canonical_username(), engine->push_active(), clock);
  notify_finished->store(false);

  Flag session_data = std::make_shared<std::atomic<bool>>(false);
  // The same flag goes to the event loop and to the notify worker, which reads session data at
  // once whenever it finds the flag set.
  if (event_loop) event_loop->set_session_data_callback(session_data);
  start_thread([notify, stop, session_data, engine, locks, locks_changed, notify_finished] {
    notify_client::run_notify_thread(*notify, stop, session_data, engine, locks, locks_changed, notify_finished);
  });

  finder_menu::install();
  auto panel = progress::ProgressWindow::create(*shell);
  lg()->info("{}{}", kSyncFolderIs.str(), sync_folder.string());
  lg()->info("{}", kReady.str());
  tray::start_live_lock_updates(tray, app);

  // Running bundles the shared objects that main_loop and shutdown both use.
  Running running{app, clock, tray, panel, progress, state, client, locks, stop, locks_changed, notify_finished};
  start_interrupt_thread(stop);
  main_loop(running);
  shutdown(running);
  watcher->reset();  // the watcher first: its thread stops
  (*shell)->close();
  log::flush();
  // Worker threads still run: end without static destructors.
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors and does not flush stdio, hence the log
  // flush and fflush just before it.
  std::_Exit(0);
}

}  // namespace pelm::main
