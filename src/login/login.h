// The login dialog: asks for server URL, user name and password through the
// script runner, tests them with a login of their own and, when it works,
// keeps them in the configuration and saves it.
//
// Thread-safety: blocks its caller (the main thread during start-up) for as
// long as a dialog is open and while the test login runs.
#pragma once

#include <memory>

#include "common/clock.h"
#include "config/config.h"
#include "platform/commands.h"
#include "tolma/tolma.h"

namespace pelm::login {

// True when a new account was tested and saved into `cfg`. An empty or
// missing answer cancels without a message; a failed test login shows the
// "Connection failed" alert with the server's reason.
bool show_login_dialog(config::AppConfig& cfg, platform::commands::Runner& runner,
                       const std::shared_ptr<Clock>& clock = real_clock(), tolma::ClientOptions options = {});

}  // namespace pelm::login
