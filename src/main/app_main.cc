#include "main/app_main.h"

#include <string>
#include <vector>

#include "common/fs.h"
#include "common/log.h"
#include "config/paths.h"
#include "main/run_modes.h"

namespace pelm::main {

int run(int argc, char** argv) {
  // Early set-up, whatever the run mode: the data directory (a failure only
  // means the log goes to /dev/null) and the process-wide log.
  const auto data_dir = config::app_data_dir();
  common::create_dirs(data_dir);
  log::install(data_dir / config::kLogFileName.str());

  const std::vector<std::string> args(argv, argv + argc);
  const Dispatch dispatch = classify(args);
  if (!dispatch.runnable) return 0;
  return run_mode(dispatch.mode, args);
}

}  // namespace pelm::main
