// Desktop integration commands by role: opening a folder, file or link with
// the user's default application, and putting text on the clipboard. Each
// picks the command this system has; callers never name the tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.h"

namespace pelm::platform::desktop {

// Opens `path` (a file, folder or URL) with the desktop's default
// application, without waiting ("open" on macOS, "xdg-open" elsewhere: on
// Debian "open" is the virtual-console tool). An error means nothing started.
Status open_path(commands::Runner& runner, const std::filesystem::path& path);
Status open_url(commands::Runner& runner, std::string_view url);

// A clipboard command: the program and its arguments. The text goes to its
// standard input.
struct ClipboardCommand {
  std::string name;
  std::vector<std::string> args;
};

// The clipboard command of this system: "pbcopy" where it exists, otherwise
// wl-copy on a Wayland display, xclip or xsel on an X display. The Linux
// tools stay in the background to own the selection, so they run through
// "sh -c 'exec TOOL >/dev/null 2>&1'" to leave no pipe of ours open; the
// text itself only ever travels on standard input. Nothing when no tool fits.
std::optional<ClipboardCommand> clipboard_command();

// Replaces the clipboard's text and waits for the tool to take it.
Status copy_to_clipboard(commands::Runner& runner, std::string_view text);

// The running program's own executable.
std::optional<std::filesystem::path> self_executable();

}  // namespace pelm::platform::desktop
