// The "Share via Pelm" entry of the file managers' context menus. On every
// system it writes the Services workflow bundle (a Quick Action) under
// ~/Library/Services and, where the services server's preference tool
// exists, enables it there; on Linux it also installs a Nautilus script, a
// Nemo action and a Dolphin service menu. Each entry starts
// "pelm-drive --share PATH" once per chosen file. Installing is idempotent:
// entries that already hold the right text are left alone.
//
// Thread-safety: main thread during start-up; blocks while the services
// tools run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/commands.h"

namespace pelm::finder_menu {

// Where and with what an installation runs; `current()` describes this
// process and this user.
struct Context {
  platform::commands::Runner* runner = nullptr;
  std::optional<std::filesystem::path> home;        // no home: nothing is installed
  std::filesystem::path data_dir;                   // the user data directory (file managers' entries)
  std::optional<std::filesystem::path> executable;  // the running program

  static Context current();
};

inline constexpr std::string_view kMenuTitle = "Share via Pelm";
inline constexpr std::string_view kServiceKey = "(null) - Share via Pelm - runWorkflowAsService";

// The bundle folder under `home`, or nothing without a home directory.
std::optional<std::filesystem::path> workflow_dir(const std::optional<std::filesystem::path>& home);
std::optional<std::filesystem::path> workflow_dir();

// Text escaped for the inside of a double-quoted shell string.
std::string sh_dq(std::string_view text);

// The shell command run for each chosen file "$f".
std::string share_command(const std::filesystem::path& executable);
// The bundle's two files for that command.
std::string info_plist_text();
std::string document_wflow_text(std::string_view command);

// The file managers' entries (Linux).
std::filesystem::path nautilus_script_path(const std::filesystem::path& data_dir);
std::filesystem::path nemo_action_path(const std::filesystem::path& data_dir);
std::filesystem::path nemo_script_path(const std::filesystem::path& data_dir);
std::filesystem::path dolphin_menu_path(const std::filesystem::path& data_dir);
// A script that shares each argument (names relative to the current folder
// made absolute).
std::string launcher_script(const std::filesystem::path& executable);
std::string nemo_action_text(const std::filesystem::path& data_dir);
// Text quoted for a POSIX shell (single quotes).
std::string sh_sq(std::string_view text);
std::string dolphin_menu_text(const std::filesystem::path& executable);
// One argument of a desktop entry's Exec key, quoted and escaped.
std::string desktop_exec_arg(std::string_view arg);

void install(const Context& ctx);
void install();
void uninstall(const Context& ctx);
void uninstall();
void refresh_services(platform::commands::Runner& runner);

}  // namespace pelm::finder_menu
