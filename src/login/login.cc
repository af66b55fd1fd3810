/*
 * Asks for the server URL, user name and password in turn, then tests them with a login on a fresh
 * client, and only after that writes the three values into the configuration and saves it. A
 * cancelled or empty answer stops before the next question and leaves the configuration unchanged.
 */
#include "login/login.h"

#include <fmt/format.h>

#include "common/log.h"
#include "sync/dialogs.h"

namespace pelm::login {
namespace {

using platform::commands::applescript_escape;

// One non-empty answer, or nothing.
std::optional<std::string> ask_nonempty(platform::commands::Runner& runner, std::string_view prompt,
                                        std::string_view default_answer, bool hidden) {
  auto answer = sync::ask_text(runner, prompt, default_answer, hidden);
  // A cancelled dialog and an empty answer are treated alike.
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

}  // namespace

bool show_login_dialog(config::AppConfig& cfg, platform::commands::Runner& runner,
                       const std::shared_ptr<Clock>& clock, tolma::ClientOptions options) {
  const auto url = ask_nonempty(runner, "Server URL:", cfg.server_url, false);
  if (!url) return false;
  const auto user = ask_nonempty(runner, "Username:", cfg.username, false);
  if (!user) return false;
  // The password is never prefilled: the default answer is empty and the input is hidden.
  const auto password = ask_nonempty(runner, "Password:", "", true);
  if (!password) return false;

  auto client = tolma::TolmaClient::create(*url, clock, options);
  if (auto r = client->login(*user, *password); !r) {
    const std::string script =
        fmt::format("display alert \"Connection failed\" message \"{}\"", applescript_escape(r.error().message));
    (void)runner.run(platform::commands::kScriptRunner, {"-e", script}, {});
    return false;
  }
  // The test session is not kept; the client is logged out as soon as the credentials are known to
  // work.
  client->logout();
  cfg.server_url = *url;
  cfg.username = *user;
  cfg.password = *password;
  // A failed save is only logged; the function still returns true because `cfg` now holds the
  // account.
  if (auto saved = cfg.save(); !saved)
    log::get("pelm_drive::login")->warn("[PelmDrive] could not save the configuration: {}", saved.error().message);
  return true;
}

}  // namespace pelm::login
