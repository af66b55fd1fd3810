// pelm-osascript as a real program: its answers with zenity (a stand-in on
// PATH that records its arguments), and its failure without a display and
// without a terminal, for scripts given with -e and on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/commands.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelm {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Runs the helper in a session of its own (no controlling terminal) with
// the script on standard input.
Result<platform::commands::Output> run_stdin(const std::string& script) {
  return platform::commands::system_runner()->run("setsid", {"-w", PELM_OSASCRIPT_BIN}, script);
}

TEST(OsascriptHelper, WithoutDisplayOrTerminalEveryDialogFails) {
  test_support::ScopedEnv display("DISPLAY", std::nullopt);
  test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const auto r = test_support::run_process({PELM_OSASCRIPT_BIN, "-e", R"(display dialog "Server URL:" default answer "")"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("no display and no terminal"));

  auto s = run_stdin("set theChoice to choose from list {\"a\"}\nreturn theChoice as text\n");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_NE(s->exit_status, 0);
  EXPECT_EQ(s->out, "");
  // A script without dialogs still runs.
  s = run_stdin("return \"plain\"");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->exit_status, 0);
  EXPECT_EQ(s->out, "plain\n");
}

// On a terminal (a pseudo-terminal made by script(1)) the helper asks there:
// Enter keeps the default answer, a number picks a button.
TEST(OsascriptHelper, AsksOnTheTerminalWithoutADisplay) {
  test_support::ScopedEnv display("DISPLAY", std::nullopt);
  test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const std::string command =
      std::string("'") + PELM_OSASCRIPT_BIN + R"(' -e 'display dialog "Server URL:" default answer "https://s"')";
  auto runner = platform::commands::system_runner();
  auto ok = runner->run("script", {"-qfec", command, "/dev/null"}, "\n2\n");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->exit_status, 0);
  EXPECT_THAT(ok->out, HasSubstr("Answer [https://s]: "));
  EXPECT_THAT(ok->out, HasSubstr("button returned:OK, text returned:https://s\r\n"));
  auto cancel = runner->run("script", {"-qfec", command, "/dev/null"}, "typed\n1\n");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->exit_status, 1);  // Cancel fails like the system's runner
  EXPECT_THAT(cancel->out, testing::Not(HasSubstr("button returned")));
  EXPECT_THAT(cancel->out, HasSubstr("User canceled. (-128)"));
  // A hidden answer typed ahead is kept (echo is switched off without
  // dropping pending input).
  const std::string hidden =
      std::string("'") + PELM_OSASCRIPT_BIN + R"(' -e 'display dialog "Password:" default answer "" with hidden answer')";
  auto pw = runner->run("script", {"-qfec", hidden, "/dev/null"}, "s3cret\n\n");
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->exit_status, 0);
  EXPECT_THAT(pw->out, HasSubstr("button returned:OK, text returned:s3cret\r\n"));
}

TEST(OsascriptHelper, ShowsDialogsWithZenityOnADisplay) {
  test_support::TempDir bin;
  const fs::path args_log = bin.path() / "args.txt";
  // The stand-in answers the question with its last extra button and the
  // list with its second item, as zenity prints them.
  ASSERT_TRUE(common::write_file_atomic(bin.path() / "zenity",
                                        "#!/bin/sh\n"
                                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$ARGS_LOG\"\n"
                                        "case \"$1\" in\n"
                                        "  --question) for a in \"$@\"; do last=\"$a\"; done; echo \"${last#--extra-button=}\"; exit 1 ;;\n"
                                        "  --list) echo 'p/Two'; exit 0 ;;\n"
                                        "esac\n"
                                        "exit 255\n",
                                        0755));
  const std::map<std::string, std::string> env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                                                  {"DISPLAY", ":99"},
                                                  {"ARGS_LOG", args_log.string()}};
  auto r = test_support::run_process(
      {PELM_OSASCRIPT_BIN, "-e",
       R"(display dialog "Bob has shared \"x\"" with title "Pelm" buttons {"Dismiss", "Accept"} default button "Accept" with icon note)"},
      env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "button returned:Accept\n");
  EXPECT_THAT(common::read_file(args_log).value_or(""), HasSubstr("--text=Bob has shared \"x\"\n"));

  r = test_support::run_process(
      {PELM_OSASCRIPT_BIN, "-e", "set AppleScript's text item delimiters to linefeed",
       "-e", R"(set theChoice to choose from list {"p/One", "p/Two"} with multiple selections allowed and empty selection allowed)",
       "-e", "if theChoice is false then", "-e", R"(return "__PELMDRIVE_CANCELLED__")", "-e", "else", "-e",
       "return theChoice as text", "-e", "end if"},
      env);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "p/Two\n");
}

}  // namespace
}  // namespace pelm
