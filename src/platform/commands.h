// Running the desktop's helper commands (the script runner and friends) by
// name. The system runner looks a name up on PATH; the script runner is the
// system's "osascript" where there is one, otherwise our own "pelm-osascript"
// helper (beside the running executable first, then on PATH). Tests install
// a fake runner through the same interface.
//
// Thread-safety: `Runner` implementations may be called from any thread.
// `start` does not wait; the system runner reaps the child on a thread of
// its own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace pelm::platform::commands {

// The script runner's command name.
inline constexpr std::string_view kScriptRunner = "osascript";
// Our own script runner, used where the system has none.
inline constexpr std::string_view kScriptHelper = "pelm-osascript";

struct Output {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `name` with `args`, feeding `stdin_text`, and waits for its end.
  // An error means the command could not be started (for instance not found).
  virtual Result<Output> run(std::string_view name, const std::vector<std::string>& args,
                             std::string_view stdin_text) = 0;
  // Starts `name` with `args` without waiting; its standard streams are not
  // connected. An error means it could not be started.
  virtual Status start(std::string_view name, const std::vector<std::string>& args) = 0;
};

// Runs commands found on PATH (the script runner as described above).
std::shared_ptr<Runner> system_runner();

// The executable file `name` resolves to: the name itself when it holds a
// "/", else the first executable regular file of that name on PATH.
std::optional<std::string> find_executable(std::string_view name);

// The program that runs scripts: "osascript" on PATH, else "pelm-osascript"
// beside the running executable, else "pelm-osascript" on PATH.
std::optional<std::string> script_runner_path();

// Runs the script runner with `script` on its standard input and waits.
// The standard output (invalid UTF-8 replaced) trimmed of surrounding white
// space; nothing when the runner could not be started or did not succeed.
std::optional<std::string> run_script_stdin(Runner& runner, std::string_view script);

// Escapes text for the inside of an AppleScript string literal: every
// backslash doubled, then every double quote preceded by a backslash; with
// `line_feeds`, every line feed becomes backslash and "n".
std::string applescript_escape(std::string_view text, bool line_feeds = false);

}  // namespace pelm::platform::commands
