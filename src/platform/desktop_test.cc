/*
 * Checks the clipboard tool choice by placing fake tools, written as small shell scripts, in a
 * temporary PATH and toggling the display variables. Also checks that copying returns while a tool
 * lingers in the background, and, through a recording fake runner, that opening starts the opener
 * without waiting.
 */
#include "platform/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace pelm::platform::desktop {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Writes an executable shell script named `name` with the body `body`. A failed assertion returns
// only from this helper, not from the calling test.
void fake_tool(const fs::path& dir, const std::string& name, const std::string& body) {
  ASSERT_TRUE(common::write_file_atomic(dir / name, "#!/bin/sh\n" + body + "\n", 0755));
}

TEST(Clipboard, ToolChosenBySystemAndDisplay) {
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string());
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  // PATH holds only the empty directory and both display variables are unset, so no tool fits.
  EXPECT_FALSE(clipboard_command());
  test_support::FakeRunner runner;
  EXPECT_FALSE(copy_to_clipboard(runner, "x"));
  // Without a tool the copy fails before the runner is asked to run anything.
  EXPECT_TRUE(runner.calls().empty());

  fake_tool(bin.path(), "xsel", "exit 0");
  fake_tool(bin.path(), "wl-copy", "exit 0");
  EXPECT_FALSE(clipboard_command());  // no display: no X or Wayland tool
  {
    ScopedEnv x("DISPLAY", ":0");
    ASSERT_TRUE(clipboard_command());
    EXPECT_EQ(clipboard_command()->args.at(1), "exec xsel --clipboard --input >/dev/null 2>&1");
    fake_tool(bin.path(), "xclip", "exit 0");
    // Once xclip is present it is preferred over xsel.
    EXPECT_EQ(clipboard_command()->args.at(1), "exec xclip -selection clipboard >/dev/null 2>&1");
  }
  {
    ScopedEnv w("WAYLAND_DISPLAY", "wayland-0");
    // DISPLAY is unset again here because its scope has ended, so only Wayland is set.
    EXPECT_EQ(clipboard_command()->args.at(1), "exec wl-copy >/dev/null 2>&1");
  }
  fake_tool(bin.path(), "pbcopy", "exit 0");
  // pbcopy is chosen even though both display variables are unset.
  EXPECT_EQ(clipboard_command()->name, "pbcopy");
  EXPECT_TRUE(clipboard_command()->args.empty());
}

// A clipboard tool that stays in the background holding its output open
// (as xclip does) must not keep the copy waiting; the text arrives whole.
TEST(Clipboard, CopyReturnsWhileTheToolKeepsRunning) {
  TempDir bin;
  const fs::path got = bin.path() / "clipboard.txt";
  fake_tool(bin.path(), "xclip",
            "cat > \"$CLIP_FILE\"\n( sleep 30 ) &\n");  // the background child inherits stdout
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  ScopedEnv display("DISPLAY", ":0");
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv file("CLIP_FILE", got.string());
  const auto start = std::chrono::steady_clock::now();
  // The text holds quotes, dollar signs, backquotes and backslashes. It arrives intact because it
  // travels on standard input and never enters the shell command line.
  const std::string text = "link \"with\" $quotes `and` \\ back\nslashes";
  ASSERT_TRUE(copy_to_clipboard(*commands::system_runner(), text));
  // This limit is well under the 30 seconds the background child lives, so the copy did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(common::read_file(got).value_or(""), text);
}

TEST(Open, UsesTheDesktopOpener) {
  test_support::FakeRunner runner;
  ASSERT_TRUE(open_url(runner, "https://example.org/a b"));
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_FALSE(runner.calls()[0].waited);
  // The expected name assumes a build that is not for Apple platforms.
  EXPECT_EQ(runner.calls()[0].name, "xdg-open");
  // The space stays inside a single argument, because no shell splits it.
  EXPECT_EQ(runner.calls()[0].args, std::vector<std::string>{"https://example.org/a b"});
}

}  // namespace
}  // namespace pelm::platform::desktop
