// The ways the script runner shows its dialogs: zenity windows on a
// desktop, prompts on the controlling terminal, or nothing at all (every
// dialog then fails like a cancelled one).
//
// Thread-safety: each presenter is used by one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/commands.h"
#include "platform/osascript/script.h"

namespace pelm::platform::osascript {

// Shows dialogs with zenity, run through `runner` by the name `zenity`.
std::unique_ptr<Presenter> zenity_presenter(commands::Runner& runner, std::string zenity = "zenity");

// Asks on a terminal: prompts go to `out_fd`, answers come from `in_fd`
// (the same terminal; its echo is switched off for hidden answers). The
// descriptors stay owned by the caller.
std::unique_ptr<Presenter> terminal_presenter(int in_fd, int out_fd);

// Shows nothing: every dialog fails with `why`.
std::unique_ptr<Presenter> no_presenter(std::string why);

// Text for a Pango-markup field: "&", "<" and ">" as entities.
std::string markup_escape(std::string_view text);

// The command line of the script runner: "-e STATEMENT" (repeatable, one
// line each) or the script on standard input (no argument, or "-").
// Prints the result and a line feed on `out`, or an error on `err`, and
// returns the exit status (0 success, 1 error or cancelled).
struct CliIo {
  std::string stdin_text;   // read only when the script comes from there
  std::string out, err;
};
int run_cli(const std::vector<std::string>& args, Presenter& presenter, CliIo& io);

// Picks the presenter for this process: zenity when a display is set
// (DISPLAY or WAYLAND_DISPLAY) and zenity is on PATH, else the controlling
// terminal when /dev/tty opens, else none. `tty_fd` receives the terminal
// descriptor the caller must close (or -1).
std::unique_ptr<Presenter> presenter_for_environment(commands::Runner& runner, int& tty_fd);

// The whole program: reads standard input when needed, prints, returns
// the exit status.
int helper_main(int argc, char** argv);

}  // namespace pelm::platform::osascript
