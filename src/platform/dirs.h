// Where the user's files live on this platform. Linux follows the XDG base
// directory rules; a macOS backend would answer with its Library folders.
//
// Thread-safety: pure functions of the environment.
#pragma once

#include <filesystem>
#include <optional>

namespace pelm::platform::dirs {

// The user's home directory ($HOME, else the password database), if known.
std::optional<std::filesystem::path> home();

// The user data directory: $XDG_DATA_HOME when absolute, else ~/.local/share;
// "." when no home directory is known.
std::filesystem::path data_dir();

// The user configuration directory: $XDG_CONFIG_HOME when absolute, else
// ~/.config; "." when no home directory is known.
std::filesystem::path config_dir();

}  // namespace pelm::platform::dirs
