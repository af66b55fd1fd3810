/*
 * Tests the dispatch table directly, then runs the real binary under a temporary home. It checks
 * exit status, output, log file contents and the data directory for version, install, uninstall,
 * pick-folders, status and click. Each process test goes through the fixture's `run`, which fixes
 * the environment so the data directory and log land inside the temporary home.
 */
#include "main/run_modes.h"

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelm::main {
namespace {
namespace fs = std::filesystem;
using test_support::run_process;

TEST(RunModes, Classify) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
    bool runnable;
  };
  // The cases include arguments beyond what a mode needs ("--uninstall x") and case differences
  // ("--VERSION"), which fall through to the menu bar.
  const std::vector<Case> cases = {
      {{"p"}, RunMode::MenuBar, true},
      {{"p", "--gw", "view"}, RunMode::Gateway, false},
      {{"p", "--gw", "view", "/f"}, RunMode::Gateway, true},
      {{"p", "--share"}, RunMode::Share, false},
      {{"p", "--share", "/f"}, RunMode::Share, true},
      {{"p", "--install"}, RunMode::Install, true},
      {{"p", "--uninstall", "x"}, RunMode::Uninstall, true},
      {{"p", "--version"}, RunMode::Version, true},
      {{"p", "--pick-folders"}, RunMode::PickFolders, true},
      {{"p", "--status"}, RunMode::Status, true},
      {{"p", "--click"}, RunMode::Click, false},
      {{"p", "--click", "Quit"}, RunMode::Click, true},
      {{"p", "--VERSION"}, RunMode::MenuBar, true},
      {{"p", "--auto"}, RunMode::MenuBar, true},
      {{"p", "https://s", "ann", "pw"}, RunMode::MenuBar, true},
  };
  for (const auto& c : cases) {
    const Dispatch d = classify(c.args);
    EXPECT_EQ(d.mode, c.mode) << testing::PrintToString(c.args);
    EXPECT_EQ(d.runnable, c.runnable) << testing::PrintToString(c.args);
  }
}

// The real binary, with a home of its own.
class RunModesProcess : public testing::Test {
 protected:
  test_support::ProcessResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The binary path goes first, so callers pass only the arguments after the program name.
    args.insert(args.begin(), PELM_DRIVE_BIN);
    // `emplace` keeps a value the caller already gave, so a test can override NO_COLOR.
    env.emplace("HOME", home_.path().string());
    // XDG_DATA_HOME is left empty so the data directory is expected under HOME, at the path
    // `data_dir` spells out.
    env.emplace("XDG_DATA_HOME", "");
    env.emplace("NO_COLOR", "1");
    return run_process(args, env);
  }
  fs::path data_dir() const { return home_.path() / ".local/share/kelpo/PelmDrive"; }
  // A missing log reads as empty text, so tests can compare it without checking for the file
  // first.
  std::string log_text() const { return common::read_file(data_dir() / "pelmdrive.log").value_or(""); }

  test_support::TempDir home_;
};

TEST_F(RunModesProcess, VersionSetsUpAndPrintsNothing) {
  const auto r = run({"--version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(data_dir()));
  // Even a mode that does nothing else creates the data directory and the log file during early
  // set-up.
  EXPECT_TRUE(fs::exists(data_dir() / "pelmdrive.log"));
}

TEST_F(RunModesProcess, OptionsMissingArgumentsDoNothing) {
  for (const auto& args : {std::vector<std::string>{"--gw", "view"}, {"--share"}}) {
    const auto r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  // Arguments that are not runnable end the process before anything is logged, so the log stays
  // empty.
  EXPECT_EQ(log_text(), "");
}

TEST_F(RunModesProcess, InstallLogsLinesInTheLogFormat) {
  const auto r = run({"--install"});
  EXPECT_EQ(r.exit_status, 0);
  const std::string log = log_text();
  // UTC time stamp, level, target, message; no colour with NO_COLOR.
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  info pelm_drive::finder_menu: \[Finder\] [^\n]*\n)");
  const std::string installed =
      "[Finder] Quick Action installed: " + (home_.path() / "Library/Services/Share via Pelm.workflow").string() + "\n";
  EXPECT_TRUE(log.ends_with(installed)) << log;
  // Splits the log at each newline and checks the lines one by one against the format.
  for (std::size_t start = 0; start < log.size();) {
    const auto end = log.find('\n', start) + 1;
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
    start = end;
  }
}

// --install puts the entries in place (a second run changes nothing);
// --uninstall removes them with the data directory.
TEST_F(RunModesProcess, InstallAndUninstallTheContextMenuEntries) {
  const fs::path bundle = home_.path() / "Library/Services/Share via Pelm.workflow";
  const fs::path nautilus = home_.path() / ".local/share/nautilus/scripts/Share via Pelm";
  ASSERT_EQ(run({"--install"}).exit_status, 0);
  EXPECT_TRUE(fs::exists(bundle / "Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(bundle / "Contents/document.wflow"));
  EXPECT_THAT(common::read_file(nautilus).value_or(""),
              testing::HasSubstr(std::string("nohup \"") + fs::canonical(PELM_DRIVE_BIN).string() + "\" --share"));
  const auto log_before = log_text();
  ASSERT_EQ(run({"--install"}).exit_status, 0);
  // A second install rewrites nothing and logs nothing, so the log is byte for byte the same.
  EXPECT_EQ(log_text(), log_before);  // nothing rewritten, nothing logged
  ASSERT_EQ(run({"--uninstall"}).exit_status, 0);
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(fs::exists(nautilus));
  EXPECT_FALSE(fs::exists(data_dir()));
}

// Without an account the folder choice ends at once and shows nothing.
TEST_F(RunModesProcess, PickFoldersWithoutAccountDoesNothing) {
  const auto r = run({"--pick-folders"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(RunModesProcess, LogIsColouredUnlessNoColor) {
  // Passing an empty NO_COLOR overrides the fixture's value, and colour escape codes then appear
  // in the log.
  run({"--install"}, {{"NO_COLOR", ""}});
  EXPECT_NE(log_text().find("\x1b["), std::string::npos);
}

TEST_F(RunModesProcess, StatusAndClickWithoutARunningProgramFail) {
  auto status = run({"--status"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_THAT(status.err, testing::HasSubstr("is pelm-drive running?"));
  auto click = run({"--click", "Quit"});
  EXPECT_EQ(click.exit_status, 1);
  EXPECT_THAT(click.err, testing::HasSubstr("not running"));
}

TEST_F(RunModesProcess, UninstallRemovesTheDataDirectory) {
  run({"--version"});
  ASSERT_TRUE(fs::exists(data_dir()));
  EXPECT_EQ(run({"--uninstall"}).exit_status, 0);
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(RunModesProcess, UnwritableDataDirectoryLogsToDevNull) {
  fs::create_directories(home_.path() / ".local/share");
  // A plain file where a parent of the data directory belongs makes directory creation fail; the
  // run must still exit with 0 and print nothing to stderr.
  common::write_file_atomic(home_.path() / ".local/share/kelpo", "not a folder", 0600);
  const auto r = run({"--install"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace pelm::main
