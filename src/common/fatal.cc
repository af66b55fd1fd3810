/*
 * Reports the message through the log and on standard error, flushing both, then exits with status
 * 1 without running destructors.
 */
#include "common/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

namespace pelm {

[[noreturn]] void fatal(std::string_view message) {
  log::get("pelm_drive")->error("fatal: {}", message);
  log::flush();
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace pelm
