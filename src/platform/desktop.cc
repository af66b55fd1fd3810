/*
 * Runs the desktop's tools through a commands::Runner. Opening hands the target to the platform
 * opener without waiting. Copying picks a clipboard tool from what is on PATH and which display
 * variables are set, then feeds the text on standard input and waits for the exit status.
 */
#include "platform/desktop.h"

#include <cstdlib>

namespace pelm::platform::desktop {
namespace {

// A variable set to the empty string counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// exec lets the tool replace the shell and inherit its standard input. Sending its output to
// /dev/null means a tool that stays in the background holds no pipe the runner waits on.
ClipboardCommand detached(std::string_view tool_and_args) {
  return {"sh", {"-c", "exec " + std::string(tool_and_args) + " >/dev/null 2>&1"}};
}

}  // namespace

Status open_path(commands::Runner& runner, const std::filesystem::path& path) {
  return open_url(runner, path.string());
}

Status open_url(commands::Runner& runner, std::string_view url) {
#ifdef __APPLE__
  return runner.start("open", {std::string(url)});
#else
  return runner.start("xdg-open", {std::string(url)});
#endif
}

// Order matters: pbcopy wins whatever the display, then Wayland comes before X, and xclip before
// xsel.
std::optional<ClipboardCommand> clipboard_command() {
  if (commands::find_executable("pbcopy")) return ClipboardCommand{"pbcopy", {}};
  if (env_set("WAYLAND_DISPLAY") && commands::find_executable("wl-copy")) return detached("wl-copy");
  if (env_set("DISPLAY")) {
    if (commands::find_executable("xclip")) return detached("xclip -selection clipboard");
    if (commands::find_executable("xsel")) return detached("xsel --clipboard --input");
  }
  return std::nullopt;
}

Status copy_to_clipboard(commands::Runner& runner, std::string_view text) {
  const auto command = clipboard_command();
  if (!command) return std::unexpected(IoError::other("no clipboard tool on this system"));
  auto r = runner.run(command->name, command->args, text);
  if (!r) return std::unexpected(r.error());
  // A tool that started but ended with a non-zero or abnormal (-1) status is still an error.
  if (r->exit_status != 0)
    return std::unexpected(IoError::other("clipboard tool ended with status " + std::to_string(r->exit_status)));
  return {};
}

std::optional<std::filesystem::path> self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace pelm::platform::desktop
