// The small dialogs run through the script runner: a user notification, the
// lock-conflict message and the Dismiss/Accept question. All of them ignore
// a runner that cannot be started. Every text placed into a script is
// escaped completely (backslashes, then double quotes).
//
// Thread-safety: free functions; `show_lock_conflict_popup` and
// `show_yes_no_dialog` block their caller until the dialog closes, so callers
// that must not block run them on a thread of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"

namespace pelm::sync {

// Logs the message and starts a notification (does not wait).
void notify_user(platform::commands::Runner& runner, std::string_view message);

// Shows "{holder} is currently editing "{name}"..." and waits for OK.
void show_lock_conflict_popup(platform::commands::Runner& runner, std::string_view pelm_path,
                              std::string_view holder);

// Asks with the buttons "Dismiss" and "Accept"; true exactly when the
// runner ran and reported "Accept" (a runner that failed or a closed dialog
// is a no).
bool show_yes_no_dialog(platform::commands::Runner& runner, std::string_view title, std::string_view message);

// Asks for one line of text with `default_answer` filled in (hidden while
// typed with `hidden`). The trimmed answer; nothing when the dialog was
// cancelled or the runner failed.
std::optional<std::string> ask_text(platform::commands::Runner& runner, std::string_view prompt,
                                    std::string_view default_answer, bool hidden);

// The answer field of a dialog result: the text after the first
// "text returned:" up to the next one (or the end), trimmed.
std::optional<std::string> text_returned(std::string_view output);

}  // namespace pelm::sync
