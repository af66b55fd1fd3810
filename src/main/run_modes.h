// Dispatch on the first command-line argument: options that run one short
// task and end the process, and the menu-bar application otherwise.
#pragma once

#include <string>
#include <vector>

namespace pelm::main {

// What the first argument asks for.
enum class RunMode { Gateway, Share, Install, Uninstall, Version, PickFolders, Status, Click, MenuBar };

// The mode of an argument list (argument 0 is the program). Options are
// compared byte for byte; an option that lacks the arguments it needs is
// not runnable and the process ends doing nothing.
struct Dispatch {
  RunMode mode;
  bool runnable;
};
Dispatch classify(const std::vector<std::string>& args);

// Runs the mode and returns the exit status.
int run_mode(RunMode mode, const std::vector<std::string>& args);

}  // namespace pelm::main
