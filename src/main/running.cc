#include "main/running.h"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/paths.h"
#include "file_locks/file_locks.h"
#include "locks/locks.h"
#include "main/watcher_handler.h"
#include "notify_client/notify_client.h"
#include "obfuscate/obfuscate.h"
#include "platform/app.h"
#include "platform/commands.h"
#include "platform/status_item.h"
#include "platform/watcher.h"
#include "progress/progress.h"
#include "progress/window.h"
#include "state/state.h"
#include "sync/remote.h"
#include "sync/sync.h"
#include "tray/tray.h"

namespace pelm::main {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Flag = std::shared_ptr<std::atomic<bool>>;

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

constexpr auto kIdleSleep = 50ms;
constexpr auto kStatusPeriod = 3s;
constexpr int kNotifyWaitSteps = 30;

// Empties the sync folder of the copy of an earlier remote root, keeping
// the refused uploads.
void discard_old_root(const fs::path& sync_folder, const std::string& new_root) {
  lg()->info("{}{}", kRootChanged.str(), new_root.empty() ? kAccountRoot.str() : new_root);
  std::error_code ec;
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
      if (sigwait(&set, &sig) == 0 && sig == SIGINT) stop->store(true);
    }
  });
}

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

void refresh_status(Running& r) {
  const auto synced = r.state->synced_count();
  const auto pending = r.state->pending_count();
  const auto recent = progress::get_recent(r.progress);
  const auto conn = r.client->auth_failed()    ? tolma::ConnState::AuthFailed
                    : !r.client->is_connected() ? tolma::ConnState::Reconnecting
                                                : tolma::ConnState::Connected;
  r.tray.set_conn_state(conn);
  r.tray.update_menu(synced, pending, recent, r.progress);
  if (conn != tolma::ConnState::Connected)
    r.tray.set_disconnected();
  else if (pending != 0)
    r.tray.set_syncing();
  else
    r.tray.set_connected(synced);
}

void main_loop(Running& r) {
  r.app.set_activation_policy_accessory();
  r.app.finish_launching();
  start_interrupt_thread(r.stop);
  auto last_refresh = r.clock->steady_now();
  while (!r.stop->load()) {
    while (r.app.poll_event()) {
    }
    r.clock->sleep_for(kIdleSleep);
    r.tray.process_events();
    r.panel.update(r.progress);
    const bool locks_changed = r.locks_changed->exchange(false);
    if (locks_changed) r.tray.refresh_locks();
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(r.clock->steady_now() - last_refresh);
    if (locks_changed || since >= kStatusPeriod) {
      refresh_status(r);
      last_refresh = r.clock->steady_now();
    }
  }
  r.app.poll_event();  // publish the final state
}

void shutdown(Running& r) {
  r.locks->release_all();
  for (int i = 0; i < kNotifyWaitSteps && !r.notify_finished->load(); ++i) r.clock->sleep_for(100ms);
  r.client->logout();
  lg()->info("{}", kBye.str());
}

}  // namespace

void block_interrupt_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_application(const config::AppConfig& cfg, std::shared_ptr<tolma::TolmaClient> client) {
  const fs::path data_dir = config::app_data_dir();
  const fs::path sync_folder = cfg.sync_folder;
  auto clock = real_clock();
  auto commands = platform::commands::system_runner();

  auto state = state::SyncState::open(data_dir / config::kStateDbName.str());
  state->ensure_account(cfg.account_key());
  if (state->ensure_sync_root(cfg.remote_root)) discard_old_root(sync_folder, cfg.remote_root);

  auto progress = progress::new_shared(clock);
  auto remote = sync::tolma_remote(client);
  auto engine =
      sync::SyncEngine::create(remote, state, sync_folder, progress, cfg.remote_root, cfg.excluded_folders, clock, commands);

  // The server event loop exists only when the server accepts mailbox
  // change reports.
  std::shared_ptr<pelm::locks::LockManager> event_loop;
  if (auto r = client->enable_mailbox_events(); !r) {
    lg()->warn("{}{}", kNoMailboxEvents.str(), r.error().message);
  } else {
    event_loop = pelm::locks::LockManager::create(client, clock);
    lg()->info("{}", kMailboxEvents.str());
  }
  // The invitation scanner is a component this build does not have.
  lg()->warn("[PelmDrive] Share invite scanner unavailable: {}", "not available in this build");

  auto locks = file_locks::FileLockManager::create(remote, clock);
  engine->set_file_lock_mgr(locks);
  lg()->info("[PelmDrive] File lock manager initialized");

  Flag stop = std::make_shared<std::atomic<bool>>(false);
  start_thread([locks, stop] { locks->run_heartbeat_loop(stop); });

  auto shell = platform::status::HeadlessShell::create(data_dir);
  if (!shell) fatal(fmt::format("tray item: {}", shell.error().message));
  platform::app::App& app = platform::app::shared();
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
  auto watcher = platform::watcher::create(
      std::chrono::seconds(2), [&handler](const auto& batch) { handler.handle(batch); }, clock);
  if (!watcher) fatal(kWatcherCreateFailed.str());
  if (!(*watcher)->watch(sync_folder)) fatal(kWatchFailed.str());
  lg()->info("{}{}", kWatching.str(), sync_folder.string());

  Flag locks_changed = std::make_shared<std::atomic<bool>>(false);
  Flag notify_finished = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<notify_client::NotifyClient> notify =
      notify_client::NotifyClient::create(client, client->canonical_username(), engine->push_active(), clock);
  notify_finished->store(false);

  Flag session_data = std::make_shared<std::atomic<bool>>(false);
  if (event_loop) event_loop->set_session_data_callback(session_data);
  start_thread([notify, stop, session_data, engine, locks, locks_changed, notify_finished] {
    notify_client::run_notify_thread(*notify, stop, session_data, engine, locks, locks_changed, notify_finished);
  });

  auto panel = progress::ProgressWindow::create(*shell);
  lg()->info("{}{}", kSyncFolderIs.str(), sync_folder.string());
  lg()->info("{}", kReady.str());
  tray::start_live_lock_updates(tray, app);

  Running running{app, clock, tray, panel, progress, state, client, locks, stop, locks_changed, notify_finished};
  main_loop(running);
  shutdown(running);
  watcher->reset();  // the watcher first: its thread stops
  (*shell)->close();
  log::flush();
  // Worker threads still run: end without static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pelm::main
