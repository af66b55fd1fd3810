/*
 * Runs the share dialog for one server item as a chain of script dialogs started through a Runner,
 * and builds the public link that the dialog shows and copies. Dialog::run repeats a pass: it
 * fetches the access list and access password, shows a summary, and hands the pressed button to
 * one action. Each action runs more dialogs and calls the session client, then control returns to
 * the loop. The free functions wrap the script runner, notifications and the clipboard, and
 * handle_share logs in from the stored configuration and opens the gateway menu.
 */
#include "sharing/sharing.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "config/config.h"
#include "gateway/gateway.h"
#include "obfuscate/obfuscate.h"
#include "platform/commands.h"
#include "platform/desktop.h"
#include "tolma/protocol.h"
#include "tolma/text.h"

namespace pelm::sharing {
namespace {

using platform::commands::applescript_escape;
using platform::commands::kScriptRunner;

auto lg() { return log::get("pelm_drive::sharing"); }

PELM_SCRAMBLED(kSecureScheme, 8, "https://");
PELM_SCRAMBLED(kPlainScheme, 7, "http://");
PELM_SCRAMBLED(kLoopbackName, 9, "localhost");
PELM_SCRAMBLED(kLoopbackAddress, 9, "127.0.0.1");
PELM_SCRAMBLED(kHostOverrideVar, 12, "PELM_LANHOST");

// A known rights string and its dialog label; the labels are the same as the items offered in
// add_user's permission list.
struct Rights {
  std::string_view letters, label;
};
constexpr std::array<Rights, 3> kRights = {{{"lr", "Read"}, {"lrwd", "Read/Write"}, {"lrwda", "Admin"}}};

// A rights string that is not known, e.g. "lrw", is shown as it is.
std::string_view rights_label(std::string_view letters) {
  for (const auto& r : kRights)
    if (r.letters == letters) return r.label;
  return letters;
}

// Turns a permission-list answer back into rights; any answer that is not one of the two labels,
// including an empty one, gives "lr".
std::string rights_for_answer(std::string_view answer) {
  if (answer == "Admin") return "lrwda";
  if (answer == "Read/Write") return "lrwd";
  return "lr";
}

// The last path component: "Docs/a.txt" gives "a.txt"; a path without "/" is returned whole.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void strip_prefix_repeatedly(std::string_view& text, std::string_view prefix) {
  while (!prefix.empty() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// "a", "b" -> "\"a\", \"b\"" with every item escaped.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += fmt::format("\"{}\"", applescript_escape(item));
  }
  return out;
}

// The entered text of a dialog answer: after the first "text returned:" (up
// to a second one), trimmed of white space, commas, then white space again.
std::string entered_text(std::string_view answer) {
  constexpr std::string_view kMarker = "text returned:";
  const auto at = answer.find(kMarker);
  // With no marker, e.g. an answer that holds only the pressed button, the result is empty, and
  // add_user treats that as a cancel.
  if (at == std::string_view::npos) return {};
  std::string_view rest = answer.substr(at + kMarker.size());
  // Example: "button returned:OK, text returned: bob " gives "bob".
  rest = rest.substr(0, rest.find(kMarker));
  rest = tolma::trim(rest);
  while (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);
  return std::string(tolma::trim(rest));
}

// The server state of one pass. A failed fetch leaves the list or the password empty, and the
// summary shows that as no users or no link.
struct Pass {
  tolma::KeyValueList acl;
  std::string password;
};

// Holds the runner and the client by reference, so both must outlive run(); the path and the names
// are copied.
class Dialog {
 public:
  Dialog(Runner& runner, tolma::TolmaClient& client, std::string_view path, std::string_view server_url,
         std::string_view user_name)
      : runner_(runner), client_(client), path_(path), file_name_(file_name_of(path)), server_url_(server_url),
        user_name_(user_name) {}

  void run() {
    for (;;) {
      // Fetched again on every pass, so the summary shows what the last action changed.
      Pass pass{client_.get_acl(path_).value_or(tolma::KeyValueList{}), client_.get_access_pwd(path_).value_or("")};
      const auto answer = run_osascript_stdin(runner_, summary_script(pass));
      // A cancelled or failed dialog ends the loop, and so do "Close" and any answer that matches
      // no button.
      if (!answer) return;
      // The button is found by substring in the script's output, which carries the name of the
      // pressed button.
      if (answer->find("Manage ACL") != std::string::npos)
        manage_acl(pass);
      else if (answer->find("Create Link") != std::string::npos)
        create_link();
      else if (answer->find("Public Link") != std::string::npos)
        public_link_menu(pass);
      else
        return;
    }
  }

 private:
  std::string summary_script(const Pass& pass) const {
    // The text passes through to_script_lines, so its line breaks survive and each line is
    // escaped.
    std::string text = fmt::format("File: {}\n\n--- Sharing (ACL) ---\n", path_);
    for (const auto& [user, rights] : pass.acl) text += fmt::format("  {} — {}\n", user, rights_label(rights));
    if (pass.acl.empty()) text += "No users shared with.\n";
    text += "\n--- Public Link ---\n";
    if (!pass.password.empty())
      text += fmt::format("  {}\n", build_public_url(server_url_, user_name_, pass.password, file_name_));
    else
      text += "  No public link.\n";
    // A password means a link exists, so the middle button becomes "Public Link" instead of
    // "Create Link".
    const std::string buttons = pass.password.empty() ? R"("Manage ACL", "Create Link", "Close")"
                                                      : R"("Manage ACL", "Public Link", "Close")";
    // The doubled braces produce the literal braces of the AppleScript button list.
    return fmt::format("set msg to {}\ndisplay dialog msg buttons {{{}}} default button \"Close\" with title \"Share — {}\"",
                       to_script_lines(text), buttons, applescript_escape(file_name_));
  }

  void manage_acl(const Pass& pass) {
    // With no users there is nothing to remove, so the action list is skipped and the user goes
    // straight to adding.
    if (pass.acl.empty()) return add_user();
    const auto answer = run_osascript_stdin(
        runner_,
        R"(choose from list {"Add User", "Remove User"} with title "Manage ACL" with prompt "ACL Action:" default items {"Add User"})");
    // A cancelled choose-from-list prints "false".
    if (!answer || tolma::trim(*answer) == "false") return;
    if (answer->find("Add") != std::string::npos)
      add_user();
    else if (answer->find("Remove") != std::string::npos)
      remove_user(pass);
  }

  void add_user() {
    const auto answer = run_osascript_stdin(
        runner_,
        R"(display dialog "Enter username to share with:" default answer "" with title "Add User" buttons {"Cancel", "OK"} default button "OK")");
    if (!answer) return;
    const std::string user = entered_text(*answer);
    if (user.empty()) return;
    const auto level = run_osascript_stdin(
        runner_,
        R"(choose from list {"Read", "Read/Write", "Admin"} with title "Permissions" with prompt "Select access level:" default items {"Read"})");
    if (!level) return;
    // If the server refuses the change, nothing further happens and no notification is shown.
    if (auto st = client_.set_acl(path_, user, rights_for_answer(tolma::trim(*level))); !st) return;

    const std::string canonical = client_.canonical_username();
    // A path without "~" belongs to the user: "Docs/a.txt" for "alice" becomes
    // "~alice/Docs/a.txt".
    const std::string full_path = path_.starts_with('~') ? path_ : fmt::format("~{}/{}", canonical, path_);
    const std::string real_name = client_.real_name();
    // The real name is used as the sender when there is one; otherwise the canonical user name is
    // used.
    const std::string& sender = real_name.empty() ? canonical : real_name;
    if (auto st = client_.send_file_share_notification(user, full_path, file_name_, sender); !st) {
      lg()->warn("[Share] notification email failed: {}", st.error().message);
      // The access list did change; say so, and that the mail did not go.
      notify_mac(runner_, "ACL updated. The notification email could not be sent.");
      return;
    }
    lg()->info("[Share] notification sent to {} for {}", user, full_path);
    notify_mac(runner_, "ACL updated. Notification sent.");
  }

  void remove_user(const Pass& pass) {
    std::vector<std::string> users;
    for (const auto& entry : pass.acl) users.push_back(entry.first);
    const auto answer = run_osascript_stdin(
        runner_, fmt::format("choose from list {{{}}} with title \"Remove User\" with prompt \"Select user to remove:\"",
                             quoted_list(users)));
    // The output is the chosen user name. Its removal result is ignored, and the next pass shows
    // whether the removal took effect.
    if (!answer || tolma::trim(*answer).empty() || *answer == "false") return;
    (void)client_.remove_acl(path_, *answer);
  }

  void create_link() {
    // A fresh random key becomes the access password; if the server refuses it, nothing is copied
    // or announced.
    const std::string password = gateway::random_key(8);
    if (auto st = client_.set_access_pwd(path_, password); !st) return;
    copy_to_clipboard_mac(runner_, build_public_url(server_url_, user_name_, password, file_name_));
    notify_mac(runner_, "Link created and copied to clipboard");
  }

  void public_link_menu(const Pass& pass) {
    const auto answer = run_osascript_stdin(
        runner_,
        R"(choose from list {"Copy Link", "Remove Link"} with title "Public Link" with prompt "Action:" default items {"Copy Link"})");
    if (!answer) return;
    if (answer->find("Copy") != std::string::npos) {
      // Uses the password that was fetched at the start of this pass.
      copy_to_clipboard_mac(runner_, build_public_url(server_url_, user_name_, pass.password, file_name_));
      notify_mac(runner_, "Link copied to clipboard");
    } else if (answer->find("Remove") != std::string::npos) {
      // An empty password removes the link, which matches the way summary_script reads an empty
      // password as no link.
      if (auto st = client_.set_access_pwd(path_, ""); !st) {
        lg()->warn("[Share] removing the public link of {} failed: {}", path_, st.error().message);
        notify_mac(runner_, fmt::format("The public link could not be removed: {}", st.error().message));
        return;
      }
      notify_mac(runner_, "Public link removed");
    }
  }

  Runner& runner_;
  tolma::TolmaClient& client_;
  // As given: the user's own path or "~owner/path".
  const std::string path_;
  // The last component of path_, used in the title, the link and the notification mail.
  const std::string file_name_;
  const std::string server_url_;
  const std::string user_name_;
};

}  // namespace

std::optional<std::string> run_osascript_stdin(Runner& runner, std::string_view script) {
  return platform::commands::run_script_stdin(runner, script);
}

// The message is escaped before it is placed into the script string; a failure to start the runner
// is ignored.
void notify_mac(Runner& runner, std::string_view message) {
  const std::string script =
      fmt::format("display notification \"{}\" with title \"Pelm Drive\"", applescript_escape(message));
  (void)runner.start(kScriptRunner, {"-e", script});
}

void copy_to_clipboard_mac(Runner& runner, std::string_view text) {
  (void)platform::desktop::copy_to_clipboard(runner, text);
}

std::string build_public_url(std::string_view server_url, std::string_view user_name, std::string_view password,
                             std::string_view file_name) {
  const std::string secure = kSecureScheme.str(), plain = kPlainScheme.str();
  std::string_view rest = server_url;
  strip_prefix_repeatedly(rest, secure);
  strip_prefix_repeatedly(rest, plain);
  // The host ends at the first ":", which drops a port: "localhost:8080" gives "localhost".
  std::string host(rest.substr(0, rest.find(':')));
  if (host == kLoopbackName.str() || host == kLoopbackAddress.str()) {
    // Only a loopback host is replaced, and only when the variable is set.
    if (const char* lan = std::getenv(kHostOverrideVar.str().c_str())) host = lan;
  }
  const std::string account =
      user_name.find('@') != std::string_view::npos ? std::string(user_name) : fmt::format("{}@{}", user_name, host);
  // Only the file name is percent-encoded; the host, account and password are placed as they are.
  return fmt::format("{}{}{}{}{}{}{}", secure, host, tolma::proto::PUBLIC_LINK_SEP.str(), account,
                     tolma::proto::PUBLIC_LINK_PATH.str(), password,
                     fmt::format("/{}", tolma::percent_encode(file_name)));
}

std::string to_script_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A CR before an LF is dropped, so "a\r\nb" gives the lines "a" and "b"; a CR at the very end
    // with no LF after it is kept.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // A final LF adds no empty line, so "a\n" gives the single line "a".
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += " & return & ";
    out += fmt::format("\"{}\"", applescript_escape(line));
  }
  // Empty text still gives a valid expression: the empty string.
  return out.empty() ? "\"\"" : out;
}

void share_dialog_loop(Runner& runner, tolma::TolmaClient& client, std::string_view path,
                       std::string_view server_url, std::string_view user_name) {
  // The dialog lives only for this call, and its loop blocks until it closes.
  Dialog(runner, client, path, server_url, user_name).run();
}

void handle_share(Runner& runner, std::string_view local_path) {
  const config::AppConfig cfg = config::AppConfig::load();
  // No configured user name means no account, so nothing is shown.
  if (cfg.username.empty()) return;
  const auto mapped = gateway::local_to_pelm(local_path, cfg.sync_folder);
  // A local path outside the sync folder maps to nothing.
  if (!mapped) return;
  auto client = tolma::TolmaClient::create(cfg.server_url);
  // Logs in with the stored password; a failed login is logged and ends the command without a
  // dialog.
  if (auto login = client->login(cfg.username, cfg.password); !login) {
    lg()->warn("[Share] login failed: {}", login.error().message);
    return;
  }
  gateway::mac_menu(runner, *client, mapped->first, mapped->second, client->base_url(), client->username(),
                    cfg.public_url);
  // Logout runs once the menu returns, and only after a successful login.
  client->logout();
}

}  // namespace pelm::sharing
