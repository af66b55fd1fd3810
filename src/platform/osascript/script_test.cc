/*
 * Tests the script runner end to end and the presenters behind it. Most cases go through run_with
 * with a RecordingPresenter, which records each dialog, list and notification it is asked to show
 * and answers from queues the test fills first; with an empty queue it answers with the default
 * button or the default items, as the expectations show. The later tests drive run_cli with CliIo
 * buffers in place of the real streams, the zenity presenter through a FakeRunner that queues
 * replies and records each call, and the terminal presenter over two pipes.
 */
#include "platform/osascript/script.h"

#include <fcntl.h>
#include <unistd.h>


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folder_picker/folder_picker.h"
#include "platform/commands.h"
#include "platform/osascript/presenters.h"
#include "support/fake_runner.h"
#include "support/recording_presenter.h"

namespace pelm::platform::osascript {
namespace {

using test_support::FakeRunner;
using test_support::RecordingPresenter;
using test_support::run_with;
using testing::ElementsAre;

// Every form the program writes, with what it shows and what it prints.
TEST(ScriptRunner, EveryFormShowsItsDialogAndPrintsTheResultFormat) {
  {
    RecordingPresenter p;
    // The answer is queued before the run that takes it; "text returned" appears only because the
    // dialog has an answer field.
    p.dialog_answers.push_back(DialogAnswer{"OK", "abc"});
    EXPECT_EQ(run_with(p, R"(display dialog "Server URL:" default answer "https://a.example")"),
              "button returned:OK, text returned:abc");
    ASSERT_EQ(p.dialogs.size(), 1u);
    EXPECT_EQ(p.dialogs[0].text, "Server URL:");
    EXPECT_EQ(p.dialogs[0].default_answer, "https://a.example");
    EXPECT_FALSE(p.dialogs[0].hidden_answer);
    // With no buttons clause, an answer dialog gets Cancel and OK, OK the default (index 1) and
    // Cancel the cancel button (index 0).
    EXPECT_THAT(p.dialogs[0].buttons, ElementsAre("Cancel", "OK"));
    EXPECT_EQ(p.dialogs[0].default_button, 1u);
    EXPECT_EQ(p.dialogs[0].cancel_button, 0u);
  }
  {
    RecordingPresenter p;
    p.dialog_answers.push_back(DialogAnswer{"OK", " pw "});
    // Spaces around the typed answer are printed unchanged.
    EXPECT_EQ(run_with(p, R"(display dialog "Password:" default answer "" with hidden answer)"),
              "button returned:OK, text returned: pw ");
    EXPECT_TRUE(p.dialogs.at(0).hidden_answer);
  }
  {
    RecordingPresenter p;
    // The C++ "\\n" is backslash-n in the script, which the parser turns into a newline; no answer
    // is queued, so the default button is what returns.
    EXPECT_EQ(run_with(p, "display dialog \"m\\nn\" with title \"T\" buttons {\"Dismiss\", \"Accept\"} default button "
                          "\"Accept\" with icon note"),
              "button returned:Accept");
    const auto& d = p.dialogs.at(0);
    EXPECT_EQ(d.text, "m\nn");
    EXPECT_EQ(d.title, "T");
    EXPECT_EQ(d.icon, "note");
    EXPECT_EQ(d.default_button, 1u);
    // Explicit buttons with no cancel clause and no button named Cancel leave no cancel button.
    EXPECT_FALSE(d.cancel_button);
  }
  {
    RecordingPresenter p;
    EXPECT_EQ(run_with(p, R"(display dialog "x" with title "L" buttons {"OK"} default button "OK" with icon caution)"),
              "button returned:OK");
    EXPECT_EQ(p.dialogs.at(0).icon, "caution");
  }
  {
    RecordingPresenter p;
    EXPECT_EQ(run_with(p, R"(display alert "Connection failed" message "refused")"), "button returned:OK");
    EXPECT_TRUE(p.dialogs.at(0).alert);
    EXPECT_EQ(p.dialogs.at(0).message, "refused");
  }
  {
    RecordingPresenter p;
    // A notification has no value, so nothing prints.
    EXPECT_EQ(run_with(p, R"(display notification "done" with title "Pelm Drive")"), "");
    ASSERT_EQ(p.notifications.size(), 1u);
    EXPECT_EQ(p.notifications[0].text, "done");
    EXPECT_EQ(p.notifications[0].title, "Pelm Drive");
  }
  {
    RecordingPresenter p;
    // No list answer is queued, so the recorded default items become the result.
    EXPECT_EQ(run_with(p, R"(choose from list {"Copy Link", "Remove Link"} with title "Public Link" with prompt "Action:" default items {"Copy Link"})"),
              "Copy Link");
    const auto& l = p.lists.at(0);
    EXPECT_THAT(l.items, ElementsAre("Copy Link", "Remove Link"));
    EXPECT_EQ(l.title, "Public Link");
    EXPECT_EQ(l.prompt, "Action:");
    EXPECT_FALSE(l.multiple);
  }
  {
    RecordingPresenter p;
    p.list_answers.push_back(std::vector<std::string>{"c", "a"});
    // The chosen items print in the list's order, not the order given, so {"c", "a"} prints "a,
    // c".
    EXPECT_EQ(run_with(p, R"(choose from list {"a", "b", "c"} with multiple selections allowed)"), "a, c");
    p.list_answers.push_back(std::nullopt);
    EXPECT_EQ(run_with(p, R"(choose from list {"a", "b"})"), "false");
  }
  {
    // The share summary: lines joined with "return" (a carriage return).
    RecordingPresenter p;
    p.dialog_answers.push_back(DialogAnswer{"Manage ACL", ""});
    // In the script, "\\" gives one backslash and each return gives "\r"; the empty literal
    // between two returns leaves "\r\r". The title's UTF-8 bytes pass through unchanged.
    EXPECT_EQ(run_with(p, "set msg to \"File: a\" & return & \"\" & return & \"  bob \\\\ Read\"\n"
                          "display dialog msg buttons {\"Manage ACL\", \"Create Link\", \"Close\"} default button "
                          "\"Close\" with title \"Share \xE2\x80\x94 a\""),
              "button returned:Manage ACL");
    EXPECT_EQ(p.dialogs.at(0).text, "File: a\r\r  bob \\ Read");
    EXPECT_EQ(p.dialogs.at(0).title, "Share \xE2\x80\x94 a");
  }
  {
    RecordingPresenter p;
    EXPECT_EQ(run_with(p, R"(display dialog "Enter username to share with:" default answer "" with title "Add User" buttons {"Cancel", "OK"} default button "OK")"),
              "button returned:OK, text returned:");
    EXPECT_EQ(p.dialogs.at(0).cancel_button, 0u);
  }
}

TEST(ScriptRunner, FolderPickerScriptReturnsLinesOrTheCancelMark) {
  // The second argument becomes the list's default items, and the chosen items come back one to a
  // line.
  const std::string script = folder_picker::build_script({"a", "b", "c d"}, {"a", "c d"});
  RecordingPresenter p;
  EXPECT_EQ(run_with(p, script), "a\nc d");  // the defaults, one a line
  const auto& l = p.lists.at(0);
  EXPECT_TRUE(l.multiple);
  EXPECT_TRUE(l.empty_allowed);
  EXPECT_THAT(l.default_items, ElementsAre("a", "c d"));
  p.list_answers.push_back(std::nullopt);
  // Cancel yields the kCancelled mark while an empty choice yields "", so the two stay distinct.
  EXPECT_EQ(run_with(p, script), folder_picker::kCancelled);
  p.list_answers.push_back(std::vector<std::string>{});
  EXPECT_EQ(run_with(p, script), "");
}

TEST(ScriptRunner, CancelButtonAndClosedDialogFailWithUserCanceled) {
  RecordingPresenter p;
  p.dialog_answers.push_back(DialogAnswer{"Cancel", ""});
  // run_with prints a run error as "run error: MESSAGE (NUMBER)"; pressing the cancel button fails
  // the script.
  EXPECT_EQ(run_with(p, R"(display dialog "q" default answer "")"), "run error: User canceled. (-128)");
  p.dialog_answers.push_back(std::nullopt);
  // A closed dialog fails just like pressing Cancel.
  EXPECT_EQ(run_with(p, R"(display dialog "q" buttons {"Dismiss", "Accept"})"), "run error: User canceled. (-128)");
  // A named cancel button other than "Cancel".
  p.dialog_answers.push_back(DialogAnswer{"No", ""});
  // "No" counts as the cancel button because the script names it so.
  EXPECT_EQ(run_with(p, R"(display dialog "q" buttons {"No", "Yes"} cancel button "No")"),
            "run error: User canceled. (-128)");
  // Without a presenter every dialog fails the same way.
  auto none = no_presenter("no display");
  // parse and run are called directly here so the error number itself can be checked.
  auto parsed = parse(R"(display dialog "q")");
  ASSERT_TRUE(parsed);
  auto r = run(**parsed, *none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().number, -128);
}

// Text escaped as the program escapes it reaches the dialog unchanged and
// never becomes script code.
TEST(ScriptRunner, EscapedHostileTextRoundTrips) {
  for (const auto& name : test_support::hostile_names()) {
    RecordingPresenter p;
    // The title is escaped with the second argument true, the text and the button without it.
    const std::string script = "display dialog \"" + commands::applescript_escape(name) + "\" with title \"" +
                               commands::applescript_escape(name, true) + "\" buttons {\"" +
                               commands::applescript_escape(name) + "\"}";
    // The button label also comes back unchanged in the printed result.
    EXPECT_EQ(run_with(p, script), "button returned:" + name) << name;
    ASSERT_EQ(p.dialogs.size(), 1u);
    EXPECT_EQ(p.dialogs[0].text, name);
    EXPECT_EQ(p.dialogs[0].title, name);
  }
}

TEST(ScriptRunner, AnythingElseIsRefusedBeforeAnythingShows) {
  // Each script has an unknown command, an unknown clause, a broken literal or list, an undefined
  // variable, a default button not among the buttons, or four buttons.
  const char* scripts[] = {
      R"(do shell script "touch /tmp/x")",
      R"(display dialog "a" & (do shell script "id"))",
      "display dialog \"a\"\ndo shell script \"id\"",
      R"(display dialog "a" giving up after 3)",
      R"(display dialog "unterminated)",
      R"(display dialog "bad \q escape")",
      R"(display dialog "a" buttons {"x")",
      R"(choose from list {"a"} with prompt)",
      R"(tell application "Finder" to quit)",
      R"(display dialog undefinedVariable)",
      R"(display dialog "a" default button "Nope")",
      R"(display dialog "a" buttons {"1", "2", "3", "4"})",
  };
  for (const char* s : scripts) {
    RecordingPresenter p;
    const std::string r = run_with(p, s);
    // Either prefix passes; the point is that the script fails.
    EXPECT_TRUE(r.starts_with("parse error") || r.starts_with("run error")) << s << " -> " << r;
    // An empty record shows the failure came before any dialog.
    EXPECT_TRUE(p.dialogs.empty()) << s;
  }
  // The second statement is never reached by a script that fails to parse.
  RecordingPresenter p;
  // The first statement is valid, but the whole script is parsed before running, so the bad second
  // line stops the first dialog too.
  run_with(p, "display dialog \"first\"\nfrobnicate");
  EXPECT_TRUE(p.dialogs.empty());
}

TEST(ScriptRunnerCli, ArgumentsStdinOutputAndErrors) {
  RecordingPresenter p;
  CliIo io;
  // Each -e supplies one line of the script, and the result prints with a trailing newline.
  EXPECT_EQ(run_cli({"pelm-osascript", "-e", "set x to \"a\"", "-e", "return x & \"b\""}, p, io), 0);
  EXPECT_EQ(io.out, "ab\n");
  CliIo from_stdin;
  from_stdin.stdin_text = "display notification \"n\"\n";
  // With no arguments the script is read from standard input.
  EXPECT_EQ(run_cli({"pelm-osascript"}, p, from_stdin), 0);
  EXPECT_EQ(from_stdin.out, "");  // a notification has no result
  CliIo dash;
  dash.stdin_text = "return \"x\"";
  // A lone "-" also reads standard input.
  EXPECT_EQ(run_cli({"pelm-osascript", "-"}, p, dash), 0);
  EXPECT_EQ(dash.out, "x\n");

  CliIo bad_arg;
  // A script file argument is refused with exit status 1.
  EXPECT_EQ(run_cli({"pelm-osascript", "script.scpt"}, p, bad_arg), 1);
  EXPECT_THAT(bad_arg.err, testing::HasSubstr("unsupported argument"));
  CliIo bad_script;
  EXPECT_EQ(run_cli({"pelm-osascript", "-e", "beep"}, p, bad_script), 1);
  EXPECT_THAT(bad_script.err, testing::HasSubstr("syntax error on line 1"));
  CliIo cancelled;
  p.dialog_answers.push_back(std::nullopt);
  // A cancelled dialog prints nothing on standard output; the error goes to standard error and the
  // status is 1.
  EXPECT_EQ(run_cli({"pelm-osascript", "-e", "display dialog \"q\""}, p, cancelled), 1);
  EXPECT_EQ(cancelled.out, "");
  EXPECT_THAT(cancelled.err, testing::HasSubstr("User canceled. (-128)"));
}

// zenity through a fake runner: the arguments it gets and how its answers
// map back.
TEST(ZenityPresenter, EntryQuestionAndListArgumentsAndAnswers) {
  FakeRunner runner;
  auto z = zenity_presenter(runner, "zenity");

  // Each reply queues the output and exit status for the next call.
  runner.reply("typed text\n", 0);
  DialogRequest entry;
  entry.text = "Server_URL <x>:";
  entry.default_answer = "https://s";
  entry.hidden_answer = true;
  entry.buttons = {"Cancel", "OK"};
  entry.default_button = 1;
  entry.cancel_button = 0;
  auto a = z->dialog(entry);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->button, "OK");
  EXPECT_EQ((*a)->text, "typed text");
  // An answer dialog runs --entry; underscores in the text are doubled, the hidden answer adds
  // --hide-text, and the labels come from the buttons.
  EXPECT_THAT(runner.calls().back().args,
              ElementsAre("--entry", "--text=Server__URL <x>:", "--entry-text=https://s", "--hide-text",
                          "--ok-label=OK", "--cancel-label=Cancel"));
  // Exit status 1 from an entry maps to the cancel button.
  runner.reply("", 1);  // Cancel
  a = z->dialog(entry);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->button, "Cancel");

  DialogRequest question;
  question.text = "msg";
  question.title = "T";
  question.buttons = {"Dis_miss", "Accept"};
  question.default_button = 1;
  question.icon = "note";
  runner.reply("Accept\n", 1);
  a = z->dialog(question);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->button, "Accept");
  EXPECT_THAT(runner.calls().back().args,
              ElementsAre("--question", "--no-markup", "--switch", "--title=T", "--icon-name=dialog-information",
                          "--text=msg", "--extra-button=Dis__miss", "--extra-button=Accept"));
  // The clicked label is printed as shown, doubled underscores included, and is mapped back to the
  // original button.
  runner.reply("Dis__miss\n", 1);  // the label as shown, mapped back to the button
  a = z->dialog(question);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->button, "Dis_miss");
  // Empty output with status 1 means the window was closed, so there is no answer.
  runner.reply("", 1);  // window closed
  a = z->dialog(question);
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);

  ListRequest list;
  list.items = {"a", "--b", "c\nd"};
  list.title = "L";
  list.prompt = "P";
  list.default_items = {"a"};
  list.multiple = true;
  list.empty_allowed = true;
  runner.reply("a\n--b\n", 0);
  auto chosen = z->choose(list);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_THAT(**chosen, ElementsAre("a", "--b"));
  // Rows go in on standard input, so an item that looks like an option
  // stays a cell.
  const auto args = runner.calls().back().args;
  // Each row is a tick state and then the item; only the default "a" is TRUE, and the newline
  // inside "c\nd" becomes a space.
  EXPECT_EQ(runner.calls().back().stdin_text, "TRUE\na\nFALSE\n--b\nFALSE\nc d\n");
  EXPECT_EQ(std::ranges::find(args, "--b"), args.end());
  EXPECT_NE(std::ranges::find(args, "--checklist"), args.end());
  runner.reply("c d\n", 0);  // a row shown with a space for its line end
  chosen = z->choose(list);
  ASSERT_TRUE(chosen && *chosen);
  // The row shown as "c d" maps back to the original item "c\nd".
  EXPECT_THAT(**chosen, ElementsAre("c\nd"));
  // Status 0 with empty output is an empty choice, not a cancel.
  runner.reply("", 0);  // OK with nothing ticked
  chosen = z->choose(list);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_TRUE((*chosen)->empty());
  runner.reply("", 1);
  chosen = z->choose(list);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(*chosen);
  // Status 255 is an error, not a cancel.
  runner.reply("", 255);  // zenity itself failed (no display it can open)
  EXPECT_FALSE(z->choose(list));
  // When the runner reports the program missing, the dialog call fails.
  runner.reply_missing();
  EXPECT_FALSE(z->dialog(question));
}

// The terminal presenter over pipes: prompts out, answers in.
class TerminalPresenterTest : public testing::Test {
 protected:
  void SetUp() override {
    // in_ carries typed input to the presenter and out_ captures what it writes.
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
    ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]})
      if (fd >= 0) ::close(fd);
  }
  void type(std::string_view text) { ASSERT_EQ(::write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void end_input() {
    ::close(in_[1]);
    // Marked -1 so TearDown skips the already closed end.
    in_[1] = -1;
  }
  std::string shown() {
    std::string out;
    char buf[4096];
    // The loop stops when read returns 0 or fails with nothing left to read.
    for (ssize_t n; (n = ::read(out_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  std::unique_ptr<Presenter> presenter() { return terminal_presenter(in_[0], out_[1]); }
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
};

TEST_F(TerminalPresenterTest, AnswerFieldButtonsAndDefaults) {
  auto t = presenter();
  // Both answers are typed ahead: an empty line keeps the default answer and "2" picks the second
  // button by its number.
  type("\n2\n");  // keep the default answer, press button 2
  DialogRequest r;
  r.text = "Server URL:";
  r.title = "Login";
  r.default_answer = "https://s";
  r.buttons = {"Cancel", "OK"};
  r.default_button = 1;
  r.cancel_button = 0;
  auto a = t->dialog(r);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->text, "https://s");
  EXPECT_EQ((*a)->button, "OK");
  const std::string screen = shown();
  EXPECT_THAT(screen, testing::HasSubstr("== Login =="));
  // The default answer is shown in brackets and the buttons are listed by number.
  EXPECT_THAT(screen, testing::HasSubstr("Answer [https://s]: "));
  EXPECT_THAT(screen, testing::HasSubstr("1) Cancel  2) OK"));

  // A button can also be named, and "cancel" matches "Cancel" regardless of case.
  type("typed\ncancel\n");  // a button by name
  a = t->dialog(r);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->text, "typed");
  EXPECT_EQ((*a)->button, "Cancel");

  type("\n");  // Enter takes the default button
  DialogRequest q;
  q.text = "?";
  q.buttons = {"Dismiss", "Accept"};
  q.default_button = 1;
  a = t->dialog(q);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->button, "Accept");

  end_input();
  // With the input closed, the dialog ends as closed, not as an error.
  a = t->dialog(q);
  ASSERT_TRUE(a);
  EXPECT_FALSE(*a);  // end of input closes the dialog
}

TEST_F(TerminalPresenterTest, ListChoices) {
  auto t = presenter();
  ListRequest multi;
  multi.items = {"a", "b", "c"};
  multi.prompt = "Pick";
  multi.default_items = {"b"};
  multi.multiple = true;
  multi.empty_allowed = true;
  // Numbers may be separated by a comma and given in any order; the result keeps the list's order.
  type("3, 1\n");
  auto c = t->choose(multi);
  ASSERT_TRUE(c && *c);
  EXPECT_THAT(**c, ElementsAre("a", "c"));
  // Default items are marked with an asterisk.
  EXPECT_THAT(shown(), testing::HasSubstr(" * 2) b"));
  // An empty line takes the default items.
  type("\n");
  c = t->choose(multi);
  EXPECT_THAT(**c, ElementsAre("b"));
  // "-" picks nothing, allowed here because empty_allowed is set.
  type("-\n");
  c = t->choose(multi);
  EXPECT_TRUE((*c)->empty());
  ListRequest single;
  single.items = {"a", "b"};
  single.prompt = "One";
  // Out-of-range and multiple answers to a single choice are rejected and asked again, so only the
  // third line counts.
  type("7\n1 2\n2\n");  // out of range, then two for a single choice, then one
  c = t->choose(single);
  ASSERT_TRUE(c && *c);
  EXPECT_THAT(**c, ElementsAre("b"));
  // The answer "c" gives no choice at all, the same result as a cancelled list.
  type("c\n");
  c = t->choose(single);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

}  // namespace
}  // namespace pelm::platform::osascript
