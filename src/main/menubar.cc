/*
 * Starts the menu-bar application. It loads the configuration, lets positional arguments override
 * the account, asks through the login dialog when no user is set, and logs in with retries before
 * handing the client to the running application. `login_loop` treats connection failures and
 * refused credentials differently: the first are retried with a growing delay, the second go back
 * to the dialog and get a new client.
 */
#include "main/menubar.h"

#include <array>
#include <cstdio>

#include "common/fs.h"
#include "common/log.h"
#include "login/login.h"
#include "main/running.h"
#include "obfuscate/obfuscate.h"

namespace pelm::main {
namespace {

auto lg() { return log::get("pelm_drive"); }

PELM_SCRAMBLED(kConnecting, 25, "[PelmDrive] Server login ");
PELM_SCRAMBLED(kRetrying, 42, "[PelmDrive] Login failed, trying again in ");
PELM_SCRAMBLED(kSecondsSep, 3, "s: ");
PELM_SCRAMBLED(kRefused, 27, "[PelmDrive] Login refused: ");
PELM_SCRAMBLED(kLoggedIn, 20, "[PelmDrive] Login OK");

constexpr std::array<int, 5> kRetryDelays = {2, 5, 15, 30, 60};

// The login dialog of this process, through the system's script runner.
bool login_dialog(config::AppConfig& cfg) {
  return login::show_login_dialog(cfg, *platform::commands::system_runner());
}

}  // namespace

void apply_positional_args(config::AppConfig& cfg, const std::vector<std::string>& args) {
  // For example, {prog, URL, user, password} sets three fields, and a fifth argument also sets the
  // sync folder; "--auto" as the first argument leaves everything as loaded.
  if (args.size() < 4 || args[1].starts_with("--")) return;
  cfg.server_url = args[1];
  cfg.username = args[2];
  cfg.password = args[3];
  if (args.size() >= 5) cfg.sync_folder = args[4];
}

std::shared_ptr<tolma::TolmaClient> login_loop(config::AppConfig& cfg, const LoginDialog& dialog,
                                               const std::shared_ptr<Clock>& clock, tolma::ClientOptions options) {
  lg()->info("{}{} ...", kConnecting.str(), cfg.server_url);
  auto client = tolma::TolmaClient::create(cfg.server_url, clock, options);
  for (std::size_t attempt = 0;;) {
    auto result = client->login(cfg.username, cfg.password);
    if (result) return client;
    if (result.error().kind == tolma::LoginError::Kind::Other) {
      // The index stops at the last entry: attempts 0 to 3 wait 2, 5, 15 and 30 s, and every later
      // attempt waits 60 s.
      const int delay = kRetryDelays[std::min(attempt, kRetryDelays.size() - 1)];
      lg()->warn("{}{}{}{}", kRetrying.str(), delay, kSecondsSep.str(), result.error().message);
      clock->sleep_for(std::chrono::seconds(delay));
      ++attempt;
      continue;
    }
    lg()->error("{}{}", kRefused.str(), result.error().message);
    // The refused password is removed from `cfg` before the dialog asks again.
    cfg.password.clear();
    if (!dialog(cfg)) return nullptr;
    // A new client is created because the dialog may have changed the server URL; the retry delays
    // start over.
    client = tolma::TolmaClient::create(cfg.server_url, clock, options);
    attempt = 0;
  }
}

int run_menubar(const std::vector<std::string>& args) {
  // Before any thread exists, so that Ctrl-C reaches only its own thread.
  block_interrupt_signal();
  config::AppConfig cfg = config::AppConfig::load();
  apply_positional_args(cfg, args);
  const bool auto_start = args.size() > 1 && args[1] == "--auto";
  if (cfg.username.empty()) {
    // An automatic start without an account ends with status 1 and never opens a dialog.
    if (auto_start) return 1;
    if (!login_dialog(cfg)) {
      // Without a display or terminal the dialog cannot ask: say how else
      // an account is given.
      std::fprintf(stderr,
                   "pelm-drive: no account configured; start it as: pelm-drive SERVER_URL USER PASSWORD [SYNC_FOLDER]\n");
      return 0;
    }
    if (cfg.username.empty()) return 1;
  }
  auto client = login_loop(cfg, login_dialog, real_clock());
  if (!client) return 1;
  lg()->info("{}", kLoggedIn.str());
  (void)cfg.save();
  common::create_dirs(cfg.sync_folder);
  return run_application(cfg, std::move(client));
}

}  // namespace pelm::main
