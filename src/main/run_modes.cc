/*
 * Maps the first command-line argument to a run mode and runs it. One-shot options print status,
 * click, install, uninstall, or hand off to the gateway, sharing or folder picker and then return;
 * anything else starts the menu-bar application. `classify` decides whether the arguments a mode
 * reads are present, and `run_mode` relies on that.
 */
#include "main/run_modes.h"

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/log.h"
#include "config/paths.h"
#include "finder_menu/finder_menu.h"
#include "folder_picker/folder_picker.h"
#include "gateway/gateway.h"
#include "main/menubar.h"
#include "platform/commands.h"
#include "platform/dirs.h"
#include "platform/status_item.h"
#include "sharing/sharing.h"

namespace pelm::main {
namespace {


int uninstall() {
  finder_menu::uninstall();
  // The data directory is removed only when a home directory is known; removal errors are dropped
  // and the exit status is 0.
  if (platform::dirs::home()) {
    std::error_code ec;
    std::filesystem::remove_all(config::app_data_dir(), ec);
  }
  return 0;
}

// Prints the running program's menu, icon and panel as text.
int print_status() {
  auto text = platform::status::render_status(config::app_data_dir());
  if (!text) {
    // Both helpers report the error text on stderr and exit with 1.
    std::fprintf(stderr, "pelm-drive: %s\n", text.error().message.c_str());
    return 1;
  }
  std::fputs(text->c_str(), stdout);
  return 0;
}

// Clicks a menu item of the running program by its label or id.
int click(const std::string& text) {
  auto id = platform::status::click(config::app_data_dir(), text);
  if (!id) {
    std::fprintf(stderr, "pelm-drive: %s\n", id.error().message.c_str());
    return 1;
  }
  std::printf("clicked %s\n", id->c_str());
  return 0;
}

}  // namespace

Dispatch classify(const std::vector<std::string>& args) {
  const std::string first = args.size() > 1 ? args[1] : std::string();
  // Each option states the argument count it needs: "--gw KIND PATH" needs four entries counting
  // the program, so {p, --gw, view} is not runnable.
  if (first == "--gw") return {RunMode::Gateway, args.size() >= 4};
  if (first == "--share") return {RunMode::Share, args.size() >= 3};
  if (first == "--install") return {RunMode::Install, true};
  if (first == "--uninstall") return {RunMode::Uninstall, true};
  if (first == "--version") return {RunMode::Version, true};
  if (first == "--pick-folders") return {RunMode::PickFolders, true};
  if (first == "--status") return {RunMode::Status, true};
  if (first == "--click") return {RunMode::Click, args.size() >= 3};
  // No option matched, so URL arguments, "--auto" or no argument at all start the menu bar.
  return {RunMode::MenuBar, true};
}

int run_mode(RunMode mode, const std::vector<std::string>& args) {
  switch (mode) {
    case RunMode::Version: return 0;
    case RunMode::Status: return print_status();
    // This indexes args[2]; `classify` has already required at least three entries for this mode.
    case RunMode::Click: return click(args[2]);
    case RunMode::Uninstall: return uninstall();
    case RunMode::Install: finder_menu::install(); return 0;
    case RunMode::PickFolders: folder_picker::choose_folders_and_apply(*platform::commands::system_runner()); return 0;
    case RunMode::Gateway:
      gateway::handle_cli(*platform::commands::system_runner(), args[2], args[3]);
      return 0;
    case RunMode::Share:
      sharing::handle_share(*platform::commands::system_runner(), args[2]);
      return 0;
    case RunMode::MenuBar: return run_menubar(args);
  }
  return 0;
}

}  // namespace pelm::main
