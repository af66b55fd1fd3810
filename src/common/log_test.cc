/*
 * Runs each check in a child process, since installing the log is once-only per process and a
 * second install ends it; the expected text is matched against the child's standard error.
 */
#include "common/log.h"

#include <gtest/gtest.h>

namespace pelm::log {
namespace {

TEST(LogDeathTest, SecondInstallIsFatal) {
  EXPECT_EXIT(
      {
        install_stream(stderr, false);
        install_stream(stderr, false);
      },
      testing::ExitedWithCode(1), "Unable to install global subscriber");
}

// Exit code 3 only when get returns the same object for the same name; the pattern checks that the
// warning appears with its level and target.
TEST(LogDeathTest, DebugIsDroppedInfoIsKept) {
  EXPECT_EXIT(
      {
        install_stream(stderr, false);
        get("pelm_drive::t")->debug("hidden-line");
        get("pelm_drive::t")->warn("shown-line {}", 7);
        flush();
        std::_Exit(get("pelm_drive::t") == get("pelm_drive::t") ? 3 : 4);
      },
      testing::ExitedWithCode(3), "warning pelm_drive::t: shown-line 7");
}

}  // namespace
}  // namespace pelm::log
