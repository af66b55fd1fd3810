// Desktop integration commands by role: opening a folder or file with the
// user's default application.
#pragma once

#include <filesystem>

#include "platform/commands.h"

namespace pelm::platform::desktop {

// Opens `path` with the desktop's default application, without waiting
// ("open" on macOS, "xdg-open" on Linux). An error means nothing started.
Status open_path(commands::Runner& runner, const std::filesystem::path& path);

// The running program's own executable.
std::optional<std::filesystem::path> self_executable();

}  // namespace pelm::platform::desktop
