/*
 * Checks the escaping helpers case by case, the exact Info.plist text, and the workflow's
 * indentation and key order as parsed by pugixml. install and uninstall run against a temporary
 * home with a FakeRunner that records each command. The last install test runs the generated
 * launcher through /bin/sh for real, with a fake program that logs its arguments, to show that
 * relative and absolute names and a program path full of shell syntax arrive intact.
 */
#include "finder_menu/finder_menu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <pugixml.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/fake_runner.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelm::finder_menu {
namespace {

namespace fs = std::filesystem;
using test_support::FakeRunner;
using test_support::TempDir;
using testing::HasSubstr;

TEST(FinderMenu, ShellEscaping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/Applications/Pelm Drive.app", "/Applications/Pelm Drive.app"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"$HOME `id`", R"(\$HOME \`id\`)"},
      {R"(\")", R"(\\\")"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(sh_dq(c.in), c.out) << c.in;
  // Close the quote, add an escaped quote, reopen.
  EXPECT_EQ(sh_sq("it's"), R"('it'\''s')");
}

TEST(FinderMenu, CommandForBundleOrPlainExecutable) {
  // A path three levels below a .app folder starts the bundle through open; the plain path uses
  // nohup.
  EXPECT_EQ(share_command("/Applications/Pelm Drive.app/Contents/MacOS/pelm-drive"),
            R"(open -n -a "/Applications/Pelm Drive.app" --args --share "$f")");
  EXPECT_EQ(share_command("/opt/pelm/bin/pelm-drive"), R"(nohup "/opt/pelm/bin/pelm-drive" --share "$f" >/dev/null 2>&1 &)");
  // Escaped for the shell, then for XML: a quote becomes a backslash and "&quot;".
  const std::string wflow = document_wflow_text(share_command("/opt/a\"b$c/pelm-drive"));
  // The $ gains only a backslash, since XML leaves it alone, while quotes, > and & become
  // entities. The loop's newlines stay literal inside the string element.
  EXPECT_THAT(wflow, HasSubstr("<string>for f in &quot;$@&quot;; do\n  nohup &quot;/opt/a\\&quot;b\\$c/pelm-drive&quot; "
                               "--share &quot;$f&quot; &gt;/dev/null 2&gt;&amp;1 &amp;\ndone\n</string>"));
}

TEST(FinderMenu, InfoPlistText) {
  // Compared as exact text, so any change to Plist indentation, key order or title replacement
  // fails here.
  EXPECT_EQ(info_plist_text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>NSServices</key>\n"
            "\t<array>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>NSBackgroundColorName</key>\n"
            "\t\t\t<string>background</string>\n"
            "\t\t\t<key>NSIconName</key>\n"
            "\t\t\t<string>NSActionTemplate</string>\n"
            "\t\t\t<key>NSMenuItem</key>\n"
            "\t\t\t<dict>\n"
            "\t\t\t\t<key>default</key>\n"
            "\t\t\t\t<string>Share via Pelm</string>\n"
            "\t\t\t</dict>\n"
            "\t\t\t<key>NSMessage</key>\n"
            "\t\t\t<string>runWorkflowAsService</string>\n"
            "\t\t\t<key>NSRequiredContext</key>\n"
            "\t\t\t<dict>\n"
            "\t\t\t\t<key>NSApplicationIdentifier</key>\n"
            "\t\t\t\t<string>com.apple.finder</string>\n"
            "\t\t\t</dict>\n"
            "\t\t\t<key>NSSendFileTypes</key>\n"
            "\t\t\t<array>\n"
            "\t\t\t\t<string>public.item</string>\n"
            "\t\t\t</array>\n"
            "\t\t</dict>\n"
            "\t</array>\n"
            "</dict>\n"
            "</plist>\n");
}

// The keys of a property-list dictionary, in order.
std::vector<std::string> keys_of(const pugi::xml_node& dict) {
  std::vector<std::string> out;
  for (auto k : dict.children("key")) out.push_back(k.text().get());
  return out;
}
// The value element after a key.
pugi::xml_node value_of(const pugi::xml_node& dict, std::string_view key) {
  // Plist writes each value right after its key, so the next sibling is the value. An absent key
  // yields an empty node, whose text reads as empty.
  for (auto k : dict.children("key"))
    if (k.text().get() == key) return k.next_sibling();
  return {};
}

TEST(FinderMenu, WorkflowDocumentStructure) {
  const std::string text = document_wflow_text("echo \"$f\"");
  // One tab per level: every line's indentation equals its element depth.
  int depth = 0;
  // depth is the expected tab count: it rises after an opening dict or array and falls before a
  // closing tag, as Plist::open and close do.
  bool in_text = false;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (in_text) {  // the lines of the multi-line script value
      in_text = line.find("</string>") == std::string::npos;
      continue;
    }
    if (line.starts_with("<?xml") || line.starts_with("<!DOCTYPE") || line.starts_with("<plist") ||
        line.starts_with("</plist"))
      continue;
    // A string that opens but does not close on its line starts the script value. Its following
    // lines carry no indentation and are skipped until "</string>".
    in_text = line.find("<string>") != std::string::npos && line.find("</string>") == std::string::npos;
    const auto tabs = line.find_first_not_of('\t');
    const bool closing = line.compare(tabs, 2, "</") == 0;
    if (closing) --depth;
    EXPECT_EQ(static_cast<int>(tabs), depth) << line;
    // Self-closing "<dict/>" and "<array/>" do not end with "<dict>" or "<array>", so they leave
    // depth unchanged.
    if (!closing && (line.ends_with("<dict>") || line.ends_with("<array>"))) ++depth;
  }
  EXPECT_TRUE(text.ends_with("</plist>\n"));

  pugi::xml_document doc;
  // ASSERT, because every later check needs the parsed document.
  ASSERT_TRUE(doc.load_string(text.c_str()));
  const auto root = doc.child("plist").child("dict");
  EXPECT_THAT(keys_of(root), testing::ElementsAre("AMApplicationBuild", "AMApplicationVersion", "AMDocumentVersion",
                                                  "actions", "connectors", "workflowMetaData"));
  const auto entry = value_of(root, "actions").child("dict");
  EXPECT_THAT(keys_of(entry), testing::ElementsAre("action", "isViewVisible"));
  const auto action = value_of(entry, "action");
  EXPECT_THAT(keys_of(action),
              testing::ElementsAre("AMAccepts", "AMActionVersion", "AMApplication", "AMParameterProperties",
                                   "AMProvides", "ActionBundlePath", "ActionName", "ActionParameters",
                                   "BundleIdentifier", "CFBundleVersion", "CanShowSelectedItemsWhenRun",
                                   "CanShowWhenRun", "Category", "Class Name", "InputUUID", "Keywords", "OutputUUID",
                                   "UUID", "UnlocalizedApplications", "arguments", "isViewVisible", "location",
                                   "nibPath"));
  const auto params = value_of(action, "ActionParameters");
  // The parser returns the unescaped loop, so the XML escaping round-trips.
  EXPECT_EQ(std::string(value_of(params, "COMMAND_STRING").text().get()), "for f in \"$@\"; do\n  echo \"$f\"\ndone\n");
  EXPECT_EQ(std::string(value_of(params, "shell").text().get()), "/bin/bash");
  const auto args = value_of(action, "arguments");
  EXPECT_THAT(keys_of(args), testing::ElementsAre("0", "1", "2", "3", "4"));
  EXPECT_EQ(std::string(value_of(value_of(args, "3"), "name").text().get()), "COMMAND_STRING");
  EXPECT_EQ(std::string(value_of(value_of(args, "4"), "default value").text().get()), "/bin/sh");
  // A boolean is the element itself, so its name is checked rather than its text.
  EXPECT_STREQ(value_of(value_of(args, "1"), "default value").name(), "false");
  const auto meta = value_of(root, "workflowMetaData");
  // Fourteen keys, matching those the template writes into workflowMetaData.
  EXPECT_EQ(keys_of(meta).size(), 14u);
  EXPECT_EQ(std::string(value_of(meta, "workflowTypeIdentifier").text().get()), "com.apple.Automator.servicesMenu");
  EXPECT_EQ(std::string(value_of(meta, "presentationMode").text().get()), "15");
}

class FinderInstall : public testing::Test {
 protected:
  // Home and data directory both lie inside the temporary folder, and runner_ records every
  // command.
  Context ctx(const fs::path& exe) { return Context{&runner_, home_.path(), home_.path() / "data", exe}; }
  fs::path contents() const { return home_.path() / "Library/Services/Share via Pelm.workflow/Contents"; }
  std::vector<std::string> names_run() const {
    std::vector<std::string> out;
    // Each call is reduced to its program plus first argument, such as "defaults read" or ".../pbs
    // -update", which is enough to check order.
    for (const auto& c : runner_.calls()) out.push_back(c.name + (c.args.empty() ? "" : " " + c.args[0]));
    return out;
  }

  TempDir home_;
  FakeRunner runner_;
};

TEST_F(FinderInstall, InstallIsIdempotentAndFollowsTheExecutable) {
  runner_.reply("{ other = 1; }");  // defaults read: not listed yet
  install(ctx("/opt/pelm/pelm-drive"));
  // The first -update comes from enabling the service, the second from writing the bundle.
  EXPECT_THAT(names_run(), testing::ElementsAre("defaults read", "defaults write", "defaults write", "defaults write",
                                                "/System/Library/CoreServices/pbs -flush",
                                                "/System/Library/CoreServices/pbs -update",
                                                "/System/Library/CoreServices/pbs -update"));
  // calls()[1] is the NSServicesStatus write; the key arrives wrapped in quotes.
  const auto write = runner_.calls()[1].args;
  EXPECT_THAT(write, testing::ElementsAre("write", "pbs", "NSServicesStatus", "-dict-add",
                                          "\"(null) - Share via Pelm - runWorkflowAsService\"",
                                          "{presentation_modes = {ContextMenu = 1; FinderPreview = 1; ServicesMenu = 1; "
                                          "TouchBar = 0;};}"));
  EXPECT_EQ(common::read_file(contents() / "Info.plist").value_or(""), info_plist_text());
  EXPECT_EQ(common::read_file(contents() / "document.wflow").value_or(""),
            document_wflow_text(share_command("/opt/pelm/pelm-drive")));

  // Again from the same place, the service already listed: nothing written, no pbs.
  struct stat before {};
  ASSERT_EQ(::stat((contents() / "document.wflow").c_str(), &before), 0);
  FakeRunner again;
  // A fresh runner reports the key as already listed, so the preference step stops after the read.
  again.reply("{ \"(null) - Share via Pelm - runWorkflowAsService\" = {}; }");
  Context c = ctx("/opt/pelm/pelm-drive");
  c.runner = &again;
  install(c);
  ASSERT_EQ(again.calls().size(), 1u);
  EXPECT_EQ(again.calls()[0].name, "defaults");
  struct stat after {};
  ASSERT_EQ(::stat((contents() / "document.wflow").c_str(), &after), 0);
  // The same inode shows document.wflow was left in place; together with the single call, this
  // proves install compared and skipped.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // Moved: both files rewritten for the new place, services reloaded.
  FakeRunner moved;
  moved.reply("{ \"(null) - Share via Pelm - runWorkflowAsService\" = {}; }");
  c = ctx("/Applications/Pelm Drive.app/Contents/MacOS/pelm-drive");
  c.runner = &moved;
  install(c);
  EXPECT_THAT(common::read_file(contents() / "document.wflow").value_or(""), HasSubstr("open -n -a &quot;/Applications/Pelm Drive.app&quot;"));
  // Two calls: the defaults read and the reload after the rewrite.
  ASSERT_EQ(moved.calls().size(), 2u);
  EXPECT_EQ(moved.calls()[1].args, std::vector<std::string>{"-update"});
}

TEST_F(FinderInstall, DiskImageNoHomeAndMissingTools) {
  // All three calls return before any command or file: a disk-image path, no home, and no
  // executable.
  install(ctx("/Volumes/Pelm Drive/Pelm Drive.app/Contents/MacOS/pelm-drive"));
  Context no_home{&runner_, std::nullopt, home_.path() / "data", fs::path("/opt/pelm-drive")};
  install(no_home);
  Context no_exe{&runner_, home_.path(), home_.path() / "data", std::nullopt};
  install(no_exe);
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_FALSE(fs::exists(home_.path() / "Library"));
  EXPECT_FALSE(fs::exists(home_.path() / "data"));

  // "/Volumesx" is not "/Volumes"; without the preference tool the bundle
  // is still written and no warning-worthy write is tried.
  runner_.missing = true;
  install(ctx("/Volumesx/pelm-drive"));
  EXPECT_TRUE(fs::exists(contents() / "document.wflow"));
  // The read fails, so no preference write or flush follows; the one -update comes from writing
  // the bundle.
  EXPECT_EQ(names_run(), (std::vector<std::string>{"defaults read", "/System/Library/CoreServices/pbs -update"}));
}

TEST_F(FinderInstall, UninstallRemovesWhatInstallWrote) {
  uninstall(ctx("/opt/pelm-drive"));
  EXPECT_TRUE(runner_.calls().empty());  // nothing installed: no program runs

  install(ctx("/opt/pelm-drive"));
  const fs::path data = home_.path() / "data";
  const fs::path entries[] = {nautilus_script_path(data), nemo_script_path(data), nemo_action_path(data),
                              dolphin_menu_path(data)};
  for (const auto& p : entries) EXPECT_TRUE(fs::exists(p)) << p;
  // The script is written with mode 0755, so its owner can run it.
  EXPECT_EQ(fs::status(nautilus_script_path(data)).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  fs::create_directories(data / "nautilus/scripts/Other");  // someone else's entry stays

  const auto before = runner_.calls().size();
  uninstall(ctx("/opt/pelm-drive"));
  for (const auto& p : entries) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(data / "nautilus/scripts/Other"));
  EXPECT_FALSE(fs::exists(contents().parent_path()));
  // Exactly one new call, the reload after deleting the bundle; removing the entries runs no
  // program.
  ASSERT_EQ(runner_.calls().size(), before + 1);
  EXPECT_EQ(runner_.calls().back().args, std::vector<std::string>{"-update"});
}

// The file managers' launcher, run for real: each file, relative names made
// absolute, reaches the program as "--share PATH", even when the program's
// own path holds shell syntax.
TEST_F(FinderInstall, LauncherScriptSharesEachFile) {
  // The folder name holds command substitution, backticks, quotes and a backslash, so any
  // character sh_dq left unescaped would run something or break the path.
  const fs::path bin = home_.path() / "odd $(touch pwned) `id` \"q\" \\ dir";
  fs::create_directories(bin);
  const fs::path log = home_.path() / "shared.txt";
  const fs::path exe = bin / "pelm-drive";
  // The fake program appends "$1|$2" to the file named by SHARE_LOG, one line per run, so each
  // line reads "--share|PATH".
  ASSERT_TRUE(common::write_file_atomic(exe, "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> \"$SHARE_LOG\"\n", 0755));
  const fs::path script = home_.path() / "launcher.sh";
  ASSERT_TRUE(common::write_file_atomic(script, launcher_script(exe), 0755));
  fs::create_directories(home_.path() / "work");

  // The shell enters the work folder and runs the launcher with one relative and one absolute
  // name, both passed as positional parameters.
  const auto r = test_support::run_process(
      {"/bin/sh", "-c", "cd \"$1\" && \"$2\" \"a b.txt\" \"/abs/c.txt\"", "sh",
       (home_.path() / "work").string(), script.string()},
      {{"SHARE_LOG", log.string()}});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The launcher starts the program in the background: wait for both.
  for (int i = 0; i < 100 && std::ranges::count(common::read_file(log).value_or(""), '\n') < 2; ++i) ::usleep(50000);
  const std::string shared = common::read_file(log).value_or("");
  EXPECT_THAT(shared, HasSubstr("--share|" + (home_.path() / "work/a b.txt").string() + "\n"));
  EXPECT_THAT(shared, HasSubstr("--share|/abs/c.txt\n"));
  // Neither the work folder nor the home folder gains "pwned", so the $(...) in the path never
  // ran.
  EXPECT_FALSE(fs::exists(home_.path() / "work/pwned"));
  EXPECT_FALSE(fs::exists(bin.parent_path() / "pwned"));
}

TEST(FinderMenu, DesktopEntryExecQuoting) {
  struct Case {
    std::string in, out;
  };
  // Quote, dollar and backtick get one backslash in the first layer, which the second layer
  // doubles; a lone backslash ends as four, and % becomes %%.
  const Case cases[] = {
      {"/opt/pelm drive/pelm-drive", R"("/opt/pelm drive/pelm-drive")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.in), c.out) << c.in;
  // The whole executable path is a single quoted Exec argument, followed by --share %f.
  EXPECT_THAT(dolphin_menu_text("/opt/p d/pelm-drive"), HasSubstr("Exec=\"/opt/p d/pelm-drive\" --share %f\n"));
  // The action's script path is single-quoted through sh_sq and followed by %F.
  EXPECT_THAT(nemo_action_text("/home/u/.local/share"),
              HasSubstr("Exec='/home/u/.local/share/nemo/actions/pelm-drive-share.sh' %F\n"));
}

}  // namespace
}  // namespace pelm::finder_menu
