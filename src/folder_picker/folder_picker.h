// The folder choice: lists the top folders of the remote root, lets the user
// pick the ones to sync from a list (all folders not excluded are ticked),
// asks for confirmation and saves the new excluded list. Runs in a process
// of its own (the "--pick-folders" mode), started and waited for by the
// tray, which restarts the application when the list changed.
//
// Thread-safety: runs on its caller's thread and blocks it while a dialog is
// open or the server answers.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "platform/commands.h"
#include "tolma/tolma.h"

namespace pelm::folder_picker {

// The answer of a cancelled list.
inline constexpr std::string_view kCancelled = "__PELMDRIVE_CANCELLED__";

// The remote root without leading and trailing "/".
std::string trimmed_root(std::string_view remote_root);

// The folders offered, in listing order: directories whose name does not
// begin with "~"; under the root "private" also not the program's own
// "kelpo-" folders, "logs" and "index". Each path is relative to the
// account ("root/name", or the name at the account root).
std::vector<std::string> candidate_paths(std::string_view root, const std::vector<tolma::FileEntry>& listing);

// The list script: every path escaped for its string literal.
std::string build_script(const std::vector<std::string>& candidates, const std::vector<std::string>& preselected);

// The chosen paths of the runner's answer (one per line, trimmed).
std::set<std::string> parse_choice(std::string_view answer);

// The new excluded list: the candidates not chosen, plus the old entries
// that are not candidates (choices deeper or elsewhere survive); sorted,
// without duplicates.
std::vector<std::string> new_excluded(const std::vector<std::string>& candidates, const std::set<std::string>& chosen,
                                      const std::vector<std::string>& old_excluded);

// The whole choice; true when a new excluded list was saved.
bool choose_folders_and_apply(platform::commands::Runner& runner, const std::shared_ptr<Clock>& clock = real_clock(),
                              tolma::ClientOptions options = {});

}  // namespace pelm::folder_picker
