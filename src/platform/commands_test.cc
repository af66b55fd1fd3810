/*
 * Tests the commands layer against the real system: the AppleScript escaping table, the system
 * runner's handling of standard input, exit status, large output and children that ignore their
 * input, failure to start under an empty PATH, and the choice between a system "osascript" and the
 * helper whose path the build supplies as PELM_OSASCRIPT_BIN.
 */
#include "platform/commands.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace pelm::platform::commands {
namespace {

TEST(AppleScriptEscape, BackslashesFirstThenQuotes) {
  struct Case {
    std::string in;
    bool line_feeds;
    std::string out;
  };
  // The backslash-then-quote case shows why the order matters: the backslash is doubled to two,
  // then the quote gains one, giving three backslashes and a quote. Escaping quotes first would
  // double the added backslash as well. Line feeds pass through unchanged unless `line_feeds` is
  // set.
  const Case cases[] = {
      {R"(say "hi")", false, R"(say \"hi\")"},
      {R"(C:\dir\)", false, R"(C:\\dir\\)"},
      {R"(\")", false, R"(\\\")"},
      {"a\nb", false, "a\nb"},
      {"a\nb", true, R"(a\nb)"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(applescript_escape(c.in, c.line_feeds), c.out) << c.in;
}

TEST(SystemRunner, RunsByNameOnPathWithStdinAndStatus) {
  auto runner = system_runner();
  auto r = runner->run("sh", {"-c", "cat; echo \"$0\" >/dev/null; exit 3"}, "fed in");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->out, "fed in");
  // Much more output than a pipe holds, while stdin is still being fed.
  auto big = runner->run("sh", {"-c", "head -c 1000000 /dev/zero; cat >/dev/null"}, std::string(300000, 'x'));
  ASSERT_TRUE(big);
  // All 1,000,000 bytes must arrive, and the trailing cat drains the 300,000 fed bytes so that the
  // child ends normally.
  EXPECT_EQ(big->out.size(), 1000000u);
  // A child that never reads its input.
  auto deaf = runner->run("sh", {"-c", "exit 0"}, std::string(1 << 20, 'x'));
  // The child exits without reading its 1 MiB of input, yet run still succeeds and reports status
  // 0.
  ASSERT_TRUE(deaf);
  EXPECT_EQ(deaf->exit_status, 0);
}

TEST(SystemRunner, MissingCommandIsAFailureToStart) {
  test_support::TempDir empty;
  // PATH names only an empty directory, so every lookup by name fails, sh included.
  test_support::ScopedEnv path("PATH", empty.path().string());
  auto runner = system_runner();
  auto r = runner->run("no-such-tool", {"-e", "x"}, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("failed to start no-such-tool"), std::string::npos);
  EXPECT_FALSE(runner->start("no-such-tool", {}));
  EXPECT_FALSE(runner->run("sh", {}, ""));  // not on this PATH either
}

// The script runner: the system's "osascript" on PATH first, else our
// helper built beside this test program.
TEST(SystemRunner, ScriptRunnerIsOsascriptElseOurHelper) {
  test_support::TempDir bin;
  {
    test_support::ScopedEnv path("PATH", bin.path().string());
    // No osascript is on this PATH, so the helper built beside the test program is chosen.
    EXPECT_EQ(script_runner_path(), (std::filesystem::path(PELM_OSASCRIPT_BIN)).string());
    auto runner = system_runner();
    // The helper prints the returned text with its spaces and a line feed, and run_script_stdin
    // trims both away.
    EXPECT_EQ(run_script_stdin(*runner, "return \"  from the helper \"\n"), "from the helper");
    EXPECT_EQ(run_script_stdin(*runner, "frobnicate"), std::nullopt);  // refused: non-zero status
  }
  const auto fake = bin.path() / "osascript";
  ASSERT_TRUE(common::write_file_atomic(fake, "#!/bin/sh\nprintf 'system runner\\n'\n", 0755));
  // An osascript found on PATH now takes precedence over the helper, and its output is what
  // run_script_stdin returns.
  test_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(script_runner_path(), fake.string());
  EXPECT_EQ(run_script_stdin(*system_runner(), "anything"), "system runner");
}

}  // namespace
}  // namespace pelm::platform::commands
