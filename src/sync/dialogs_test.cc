#include "sync/dialogs.h"

#include <gtest/gtest.h>

#include "support/fake_runner.h"

namespace pelm::sync {
namespace {

TEST(Dialogs, NotificationKeepsQuotesAndBackslashesAndIgnoresAMissingRunner) {
  test_support::FakeRunner runner;
  notify_user(runner, R"(↑ 2 uploaded to "C:\x")");
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].waited);
  EXPECT_EQ(calls[0].name, "osascript");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "-e", R"(display notification "↑ 2 uploaded to \"C:\\x\"" with title "Pelm Drive")"}));
  runner.missing = true;
  notify_user(runner, "still fine");
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST(Dialogs, LockConflictNamesTheFileAndEscapesTheHolder) {
  test_support::FakeRunner runner;
  show_lock_conflict_popup(runner, "docs/Plan.odt", R"(Ann "the \ editor")");
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].waited);
  EXPECT_EQ(calls[0].args.at(1),
            R"(display dialog "Ann \"the \\ editor\" is currently editing \"Plan.odt\".\n\nYou can view the file, )"
            R"(but your changes will NOT be uploaded until they finish." with title "Pelm Drive — File is locked" )"
            R"(buttons {"OK"} default button "OK" with icon caution)");
  runner.missing = true;
  show_lock_conflict_popup(runner, "Plan.odt", "x");  // a missing runner is ignored
}

}  // namespace
}  // namespace pelm::sync
