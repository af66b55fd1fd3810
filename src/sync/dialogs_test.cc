/*
 * Tests the dialog scripts with a fake runner that records each call's program, its arguments and
 * whether the caller waited. The tests check the exact escaping of quotes and backslashes and that
 * a missing runner changes nothing for the caller. They also check how the yes/no answer and the
 * typed answer are read from output and status. Through a presenter that interprets the scripts,
 * they check that hostile names come out as the same text in every dialog and notification.
 */
#include "sync/dialogs.h"

#include <gtest/gtest.h>

#include "support/fake_runner.h"
#include "support/recording_presenter.h"

namespace pelm::sync {
namespace {

TEST(Dialogs, NotificationKeepsQuotesAndBackslashesAndIgnoresAMissingRunner) {
  test_support::FakeRunner runner;
  notify_user(runner, R"(↑ 2 uploaded to "C:\x")");
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].waited);
  // Notifications go to the script runner without waiting, with the script passed after '-e'.
  EXPECT_EQ(calls[0].name, "osascript");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "-e", R"(display notification "↑ 2 uploaded to \"C:\\x\"" with title "Pelm Drive")"}));
  // With the runner marked missing, the call is still made and recorded, because notify_user
  // ignores the failure.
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
  // The holder's quotes and backslash are escaped, and only the file's last path part appears in
  // the message.
  EXPECT_EQ(calls[0].args.at(1),
            R"(display dialog "Ann \"the \\ editor\" is currently editing \"Plan.odt\".\n\nYou can view the file, )"
            R"(but your changes will NOT be uploaded until they finish." with title "Pelm Drive — File is locked" )"
            R"(buttons {"OK"} default button "OK" with icon caution)");
  runner.missing = true;
  show_lock_conflict_popup(runner, "Plan.odt", "x");  // a missing runner is ignored
}

}  // namespace
}  // namespace pelm::sync

namespace pelm::sync {
namespace {

using test_support::FakeRunner;
using test_support::RecordingPresenter;

TEST(Dialogs, YesNoIsYesOnlyForAcceptWhateverTheStatus) {
  struct Case {
    bool missing;
    std::string out;
    int status;
    bool yes;
  };
  // The second case shows that Accept output with status 1 still counts as yes.
  const Case cases[] = {
      {false, "button returned:Accept\n", 0, true},
      {false, "button returned:Accept\n", 1, true},  // the status is not looked at
      {false, "button returned:Dismiss\n", 0, false},
      {false, "", 1, false},  // closed or no display
      {true, "", 0, false},   // no runner
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    c.missing ? runner.reply_missing() : runner.reply(c.out, c.status);
    EXPECT_EQ(show_yes_no_dialog(runner, "T", "M"), c.yes) << c.out << c.status;
    EXPECT_TRUE(runner.calls().at(0).waited);
  }
}

TEST(Dialogs, TextQuestionAnswers) {
  struct Case {
    std::string out;
    int status;
    std::optional<std::string> answer;
  };
  // A non-zero status gives nothing even when the output holds an answer, and output without the
  // marker also gives nothing.
  const Case cases[] = {
      {"button returned:OK, text returned:  https://s  \n", 0, "https://s"},
      {"button returned:OK, text returned:\n", 0, ""},
      {"button returned:OK, text returned:a text returned:b\n", 0, "a"},
      {"button returned:OK\n", 0, std::nullopt},
      {"", 1, std::nullopt},  // Cancel
      {"button returned:OK, text returned:x\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.reply(c.out, c.status);
    EXPECT_EQ(ask_text(runner, "Q:", "d", false), c.answer) << c.out;
  }
}

// Every script these dialogs build keeps hostile text inside its strings:
// the script runner shows exactly the text and nothing else runs.
TEST(Dialogs, HostileTextStaysText) {
  // Each name goes through all four builders in turn, so the runner records four scripts.
  for (const auto& name : test_support::hostile_names()) {
    FakeRunner runner;
    runner.reply("button returned:Accept", 0);
    show_yes_no_dialog(runner, name, name);
    ask_text(runner, name, name, true);
    notify_user(runner, name);
    show_lock_conflict_popup(runner, "dir/" + name, name);
    const auto scripts = runner.scripts();
    ASSERT_EQ(scripts.size(), 4u);
    RecordingPresenter p;
    // A script that fails to parse would mean the name broke out of its string.
    for (const auto& s : scripts) EXPECT_FALSE(test_support::run_with(p, s).starts_with("parse error")) << s;
    // The three dialogs appear in order: yes/no, text question, lock conflict. The notification is
    // counted separately.
    ASSERT_EQ(p.dialogs.size(), 3u) << name;
    EXPECT_EQ(p.dialogs[0].title, name);
    EXPECT_EQ(p.dialogs[0].text, name);
    EXPECT_EQ(p.dialogs[1].text, name);
    EXPECT_EQ(p.dialogs[1].default_answer, name);
    EXPECT_TRUE(p.dialogs[1].hidden_answer);
    // Only the start is compared: the holder comes first, and the file name after it depends on
    // last_part.
    EXPECT_TRUE(p.dialogs[2].text.starts_with(name + " is currently editing \"")) << p.dialogs[2].text;
    ASSERT_EQ(p.notifications.size(), 1u);
    EXPECT_EQ(p.notifications[0].text, name);
  }
}

}  // namespace
}  // namespace pelm::sync
