// The share dialog and the small process functions every dialog uses.
//
// The share dialog is a loop of script dialogs over one server item: a
// summary of its access list and public link, then adding or removing a
// user (with the notification mail to a new reader), creating a public link,
// or copying and removing it. Each pass fetches the server's state again.
// `handle_share` is the `--share` entry: it maps a local path into the
// account and shows the link menu of the gateway.
//
// Every text placed into a script string goes through
// platform::commands::applescript_escape, whatever its source, so that no
// user or file name can end the string and run script code.
//
// Thread-safety: free functions; the dialog and `run_osascript_stdin` block
// their caller while a dialog is open; the session client is shared and
// guards itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"
#include "tolma/tolma.h"

namespace pelm::sharing {

using platform::commands::Runner;

// Runs the script on the script runner's standard input and returns its
// trimmed standard output (invalid UTF-8 replaced); nothing when it could
// not run or ended with a non-zero status (a cancelled dialog).
std::optional<std::string> run_osascript_stdin(Runner& runner, std::string_view script);

// Posts a notification titled "Pelm Drive"; does not wait.
void notify_mac(Runner& runner, std::string_view message);

// Replaces the clipboard text and waits for the clipboard tool. Failures are
// ignored.
void copy_to_clipboard_mac(Runner& runner, std::string_view text);

// The public link of a file: "https://HOST/~ACCOUNT/public-access/PWD/NAME"
// with the server URL's host (a loopback host replaced by $PELM_LANHOST when
// set), the account address (the user name, with "@HOST" unless it has an
// "@"), the password and the percent-encoded file name.
std::string build_public_url(std::string_view server_url, std::string_view user_name, std::string_view password,
                             std::string_view file_name);

// The text as an AppleScript string expression: one escaped, quoted string
// per line, joined with " & return & ".
std::string to_script_lines(std::string_view text);

// The dialog loop for the item at `path` (own path or "~owner/path").
void share_dialog_loop(Runner& runner, tolma::TolmaClient& client, std::string_view path,
                       std::string_view server_url, std::string_view user_name);

// The `--share` entry: silent when no account is configured, the path lies
// outside the sync folder or the login fails.
void handle_share(Runner& runner, std::string_view local_path);

}  // namespace pelm::sharing
