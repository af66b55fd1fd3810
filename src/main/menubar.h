// The menu-bar start: configuration, command-line account, login with
// retries, then the running application.
//
// Thread-safety: main thread, before any worker thread exists.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/config.h"
#include "tolma/tolma.h"

namespace pelm::main {

// Replaces server URL, user name, password and (with four) the sync folder
// when at least three arguments follow the program name and the first of
// them does not begin with "--".
void apply_positional_args(config::AppConfig& cfg, const std::vector<std::string>& args);

// Asks the user for an account; false when cancelled or unavailable.
using LoginDialog = std::function<bool(config::AppConfig&)>;

// Logs in, retrying connection failures forever (2, 5, 15, 30, then 60 s)
// and asking again through `dialog` when the credentials are refused.
// Returns the logged-in client, or nothing when the user gave up.
std::shared_ptr<tolma::TolmaClient> login_loop(config::AppConfig& cfg, const LoginDialog& dialog,
                                               const std::shared_ptr<Clock>& clock,
                                               tolma::ClientOptions options = {});

// The whole menu-bar start; returns the exit status.
int run_menubar(const std::vector<std::string>& args);

}  // namespace pelm::main
