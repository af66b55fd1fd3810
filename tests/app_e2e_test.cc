// The real pelm-drive binary, two accounts each with a home of its own,
// against tolma-server in-process.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/status_item.h"
#include "server.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace pelm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using testing::HasSubstr;

// Writes text as the whole content of p, creating missing parent folders first; trunc replaces any
// earlier content, so writing the same owner file a second time starts fresh.
void spit(const fs::path& p, const std::string& text) {
  common::create_dirs(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Yields "<missing>" when the file cannot be read, so a comparison with expected content just
// fails, and the failure output shows that marker instead of an empty string.
std::string slurp(const fs::path& p) { return common::read_file(p).value_or("<missing>"); }

// SetUp starts the server, and each test then starts one program process per account with start();
// quit() or a signal ends it.
class AppE2E : public testing::Test {
 protected:
  // Holds one account's credentials, a home that the program receives as HOME, and the sync folder
  // inside that home; app stays null until start() launches the program.
  struct Account {
    std::string user, password;
    fs::path home, folder;
    std::unique_ptr<test_support::Child> app;
    // Fixed because start() sets HOME to this home and empties XDG_DATA_HOME, so the program keeps
    // its log, config and status under the home.
    fs::path data_dir() const { return home / ".local/share/kelpo/PelmDrive"; }
    // Empty while rendering fails, such as before the program has written anything, so find() on
    // it simply fails until the status exists.
    std::string status() const { return platform::status::render_status(data_dir()).value_or(""); }
    std::string log() const { return slurp(data_dir() / "pelmdrive.log"); }
  };

  // Both accounts' homes sit under one temporary directory but are kept apart, so the two program
  // instances share no local state; bob gets an empty real name.
  void SetUp() override {
    tolma_server::ServerOptions opt;
    opt.data_dir = dir_.path() / "server";
    opt.users = {{"alice", "secret", "Alice Smith"}, {"bob", "hunter2", ""}};
    server_ = std::make_unique<tolma_server::TolmaServer>(std::move(opt));
    // An ASSERT in SetUp stops the test body from running if the server did not start.
    ASSERT_TRUE(server_->start());
    // Aggregate order is user, password, home, folder, app; the process stays empty until start().
    alice_ = {"alice", "secret", dir_.path() / "alice-home", dir_.path() / "alice-home/Sync", nullptr};
    bob_ = {"bob", "hunter2", dir_.path() / "bob-home", dir_.path() / "bob-home/Sync", nullptr};
  }

  // Tests write here to create remote content without a client and read here to confirm uploads;
  // the path assumes the server's accounts/<account>/files layout.
  fs::path server_file(const std::string& account, const std::string& rel) const {
    return dir_.path() / "server/accounts" / account / "files" / rel;
  }

  // Passes server URL, user, password and folder as arguments. Emptying XDG_DATA_HOME,
  // XDG_CONFIG_HOME and DBUS_SESSION_BUS_ADDRESS leaves the program only HOME to go by and no
  // session bus; program output goes to output.txt in the home.
  void start(Account& a) {
    fs::create_directories(a.home);
    a.app = std::make_unique<test_support::Child>(
        std::vector<std::string>{PELM_DRIVE_BIN, server_->url(), a.user, a.password, a.folder.string()},
        std::map<std::string, std::string>{{"HOME", a.home.string()},
                                           {"XDG_DATA_HOME", ""},
                                           {"XDG_CONFIG_HOME", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"NO_COLOR", "1"}},
        a.home / "output.txt");
    // Readiness is taken from the log line and not from process start; on timeout the program's
    // own output is printed to show why it never got there.
    ASSERT_TRUE(eventually([&] { return a.log().find("Ready, menu is running") != std::string::npos; }))
        << slurp(a.home / "output.txt");
  }

  // Ends the program through its menu, as a person would.
  void quit(Account& a) {
    // click only returns a value once the menu accepts "Quit", so this also waits for the menu to
    // be up, for up to 10 s; then the process must exit with status 0 within 15 s.
    ASSERT_TRUE(eventually([&] { return platform::status::click(a.data_dir(), "Quit").has_value(); }, 10s));
    EXPECT_EQ(a.app->wait_for(15s), 0);
  }

  // Each call takes a fresh snapshot, so the helpers below can be polled inside eventually().
  nlohmann::json server_state() { return server_->service().state(); }
  bool has_session(const std::string& account) {
    const auto state = server_state();
    for (const auto& s : state["sessions"])
      if (s["account"] == account) return true;
    return false;
  }
  // Matches owner and path together; path is relative to the owner's files, without a "~owner"
  // prefix.
  bool locked_on_server(const std::string& owner, const std::string& path) {
    const auto state = server_state();
    for (const auto& l : state["locks"])
      if (l["owner"] == owner && l["path"] == path) return true;
    return false;
  }

  // Members are destroyed in reverse order: the accounts first, then the server, and the temporary
  // directory last, after everything that uses it.
  test_support::TempDir dir_;
  std::unique_ptr<tolma_server::TolmaServer> server_;
  Account alice_, bob_;
};

// A "~$" file next to a document stands for an office application holding it open: its appearance
// locks the document on the server, its removal unlocks it, and the "~$" file itself never goes
// up.
TEST_F(AppE2E, LocalSaveReachesServerAndOfficeOwnerFileLocksUntilQuit) {
  spit(server_file("alice", "Docs/report.docx"), "v1");
  start(alice_);
  // The file is put on the server before start, so this checks the first download, which the rest
  // of the test builds on.
  ASSERT_TRUE(eventually([&] { return slurp(alice_.folder / "Docs/report.docx") == "v1"; }));

  spit(alice_.folder / "Docs/new.txt", "written locally");
  EXPECT_TRUE(eventually([&] { return slurp(server_file("alice", "Docs/new.txt")) == "written locally"; }));

  // An office application opens the document.
  spit(alice_.folder / "Docs/~$report.docx", "owner");
  // The lock is on the document's name, without the "~$" prefix of the owner file.
  ASSERT_TRUE(eventually([&] { return locked_on_server("alice", "Docs/report.docx"); }));
  // The status text marks a file locked by this user with a pencil; it may lag behind the server,
  // hence the 10 s wait.
  EXPECT_TRUE(eventually([&] { return alice_.status().find("✏ report.docx") != std::string::npos; }, 10s))
      << alice_.status();
  // ... and closes it.
  fs::remove(alice_.folder / "Docs/~$report.docx");
  EXPECT_TRUE(eventually([&] { return !locked_on_server("alice", "Docs/report.docx"); }));
  // Checked only after the unlock was seen, so by then the owner file had every chance to be
  // uploaded.
  EXPECT_FALSE(fs::exists(server_file("alice", "Docs/~$report.docx")));

  // Quit with a lock held: the lock goes back and the session ends.
  spit(alice_.folder / "Docs/~$report.docx", "owner");
  ASSERT_TRUE(eventually([&] { return locked_on_server("alice", "Docs/report.docx"); }));
  quit(alice_);
  // Plain checks and not polls: quit() already waited for the exit, so the lock and session must
  // be gone by the time the program ends.
  EXPECT_FALSE(locked_on_server("alice", "Docs/report.docx"));
  EXPECT_FALSE(has_session("alice"));
  // The status is still rendered after the program stopped, and then begins with "not running".
  EXPECT_THAT(alice_.status(), testing::StartsWith("not running"));
}

// SIGINT must do the same cleanup as the menu's Quit: exit status 0, lock released, session gone.
TEST_F(AppE2E, InterruptReleasesLocksAndLogsOut) {
  spit(server_file("alice", "plan.xlsx"), "cells");
  start(alice_);
  ASSERT_TRUE(eventually([&] { return fs::exists(alice_.folder / "plan.xlsx"); }));
  spit(alice_.folder / "~$plan.xlsx", "owner");
  ASSERT_TRUE(eventually([&] { return locked_on_server("alice", "plan.xlsx"); }));
  alice_.app->signal(SIGINT);
  EXPECT_EQ(alice_.app->wait_for(15s), 0);
  EXPECT_FALSE(locked_on_server("alice", "plan.xlsx"));
  EXPECT_FALSE(has_session("alice"));
}

TEST_F(AppE2E, SharedFolderConvergesBothWaysAndALockedFileIsNotOverwritten) {
  spit(server_file("alice", "Shared/notes.txt"), "from alice");
  // The rights string "lrwdi" is handed to the server unchanged.
  ASSERT_TRUE(server_->service().grant("alice", "Shared", "bob", "lrwdi"));
  ASSERT_TRUE(server_->service().subscribe("bob", "~alice/Shared"));
  start(alice_);
  start(bob_);
  // Bob's copy of alice's shared folder lies under "alice/..." in his sync folder, without the "~"
  // of the server path.
  const fs::path bobs_copy = bob_.folder / "alice/Shared/notes.txt";
  ASSERT_TRUE(eventually([&] { return slurp(bobs_copy) == "from alice"; })) << bob_.log();

  // Events within a few seconds of a download are taken for the download's own.
  std::this_thread::sleep_for(6s);
  spit(bobs_copy, "edited by bob");
  // The edit must travel up to alice's files on the server and from there down into alice's own
  // folder.
  EXPECT_TRUE(eventually([&] { return slurp(server_file("alice", "Shared/notes.txt")) == "edited by bob"; }))
      << bob_.log();
  EXPECT_TRUE(eventually([&] { return slurp(alice_.folder / "Shared/notes.txt") == "edited by bob"; }));

  // Alice opens the document. bob learns of her lock through the notify
  // hub: his edit does not overwrite hers but waits, and goes up once she
  // has closed the document. His hub registration follows alice once his
  // engine has read its subscriptions (at the latest after the client's
  // once-a-minute check of the followed accounts).
  ASSERT_TRUE(eventually(
      [&] {
        // Polls the hub until bob's registration follows alice; only then can bob learn of her
        // lock through the hub.
        for (const auto& r : server_->service().hub().registrations())
          if (r.account == "bob" && r.followed.contains("alice")) return true;
        return false;
      },
      75s));
  spit(alice_.folder / "Shared/~$notes.txt", "owner");
  // Alice's owner file locks her own document on the server.
  ASSERT_TRUE(eventually([&] { return locked_on_server("alice", "Shared/notes.txt"); }));
  // Bob's status names the file and the lock holder.
  EXPECT_TRUE(eventually([&] { return bob_.status().find("🔒 notes.txt — alice") != std::string::npos; }, 10s))
      << bob_.status();
  // Waits out the quiet window again, so bob's next write counts as a user edit and not as a
  // download echo.
  std::this_thread::sleep_for(6s);
  spit(bobs_copy, "bob again, while alice edits");
  // "To upload: 1" shows the edit is queued and not dropped while the lock holds.
  EXPECT_TRUE(eventually([&] { return bob_.status().find("To upload: 1") != std::string::npos; })) << bob_.status();
  std::this_thread::sleep_for(5s);  // past the quick sync after the watcher's batch
  // After the quick sync: the server still has bob's first edit, and his local copy keeps the new
  // text without being overwritten from the server.
  EXPECT_EQ(slurp(server_file("alice", "Shared/notes.txt")), "edited by bob");
  EXPECT_EQ(slurp(bobs_copy), "bob again, while alice edits");
  fs::remove(alice_.folder / "Shared/~$notes.txt");
  // Removing alice's owner file frees the lock, and bob's queued edit then goes up.
  EXPECT_TRUE(eventually([&] {
    return slurp(server_file("alice", "Shared/notes.txt")) == "bob again, while alice edits";
  })) << bob_.status();
  quit(alice_);
  quit(bob_);
}

TEST_F(AppE2E, RestartResumesFromTheStateStoreWithoutDownloadingAgain) {
  // A 100000-byte file, so a complete download can be told from a partial one by its size.
  spit(server_file("alice", "big/one.bin"), std::string(100000, 'x'));
  start(alice_);
  const fs::path local = alice_.folder / "big/one.bin";
  ASSERT_TRUE(eventually([&] { return fs::exists(local) && fs::file_size(local) == 100000; }));
  quit(alice_);
  // Taken after quit, so the state store and the file are both final before the comparison.
  struct stat before {};
  ASSERT_EQ(::stat(local.c_str(), &before), 0);

  start(alice_);
  // Waits for the synced summary after the restart, which shows that the engine has finished
  // checking the folder.
  ASSERT_TRUE(eventually([&] { return alice_.status().find("✓ 2 files synced") != std::string::npos; }))
      << alice_.status();
  struct stat after {};
  ASSERT_EQ(::stat(local.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a download would have renamed a new file into place
  // The same nanosecond modification time shows the file was not written again.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  quit(alice_);
}

TEST_F(AppE2E, WithoutAnAccountTheMenuBarStartEnds) {
  // The home exists but holds no config, so the program has no account.
  fs::create_directories(alice_.home);
  // No display and no terminal: the login dialog cannot ask.
  test_support::Child app({PELM_DRIVE_BIN},
                          {{"HOME", alice_.home.string()}, {"XDG_DATA_HOME", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                          alice_.home / "out.txt");
  // A plain start without an account, display or terminal ends with status 0 and explains itself
  // on its output.
  EXPECT_EQ(app.wait_for(10s), 0);
  EXPECT_THAT(slurp(alice_.home / "out.txt"), HasSubstr("no account configured"));
  // With --auto, the same missing account gives exit status 1 instead of 0.
  test_support::Child autostart({PELM_DRIVE_BIN, "--auto"}, {{"HOME", alice_.home.string()}, {"XDG_DATA_HOME", ""}},
                                alice_.home / "out2.txt");
  EXPECT_EQ(autostart.wait_for(10s), 1);
}

}  // namespace
}  // namespace pelm

namespace pelm {
namespace {

// A first start without an account asks for it through the script runner
// (here a stand-in "osascript" on PATH that answers the three questions),
// logs in with the answers and installs the context menu entries.
TEST_F(AppE2E, FirstStartAsksForTheAccountThroughTheScriptRunner) {
  // The script reads its script from "-e <script>" or from standard input, logs each script to
  // scripts.log, and answers by the prompt text: the server URL from TEST_SERVER, then fixed user
  // and password.
  const fs::path bin = alice_.home / "bin";
  spit(bin / "osascript",
       "#!/bin/sh\n"
       "if [ \"$1\" = -e ]; then script=\"$2\"; else script=$(cat); fi\n"
       "printf '%s\\n' \"$script\" >> \"$HOME/scripts.log\"\n"
       "case \"$script\" in\n"
       "  *'\"Server URL:\"'*) echo \"button returned:OK, text returned:$TEST_SERVER\" ;;\n"
       "  *'\"Username:\"'*) echo 'button returned:OK, text returned:alice' ;;\n"
       "  *'\"Password:\"'*) echo 'button returned:OK, text returned:secret' ;;\n"
       "esac\n");
  // owner_all includes the execute bit, which the program needs in order to run the script.
  fs::permissions(bin / "osascript", fs::perms::owner_all);
  // PATH puts bin first, so the program runs this script as its script runner; TEST_SERVER hands
  // the server URL to the script.
  alice_.app = std::make_unique<test_support::Child>(
      std::vector<std::string>{PELM_DRIVE_BIN},
      std::map<std::string, std::string>{{"HOME", alice_.home.string()},
                                         {"PATH", bin.string() + ":/usr/bin:/bin"},
                                         {"TEST_SERVER", server_->url()},
                                         {"XDG_DATA_HOME", ""},
                                         {"XDG_CONFIG_HOME", ""},
                                         {"DBUS_SESSION_BUS_ADDRESS", ""},
                                         {"NO_COLOR", "1"}},
      alice_.home / "output.txt");
  ASSERT_TRUE(eventually([&] { return alice_.log().find("Ready, menu is running") != std::string::npos; }))
      << slurp(alice_.home / "output.txt");
  // A server session shows that the login used the three answers.
  EXPECT_TRUE(has_session("alice"));
  const std::string scripts = slurp(alice_.home / "scripts.log");
  // The URL prompt has a default answer; the password prompt hides the typed text.
  EXPECT_THAT(scripts, HasSubstr("display dialog \"Server URL:\" default answer \""));
  EXPECT_THAT(scripts, HasSubstr("display dialog \"Password:\" default answer \"\" with hidden answer"));
  // The account from the dialogs is saved to the config in the data directory.
  EXPECT_THAT(slurp(alice_.data_dir() / "config.json"), HasSubstr("\"username\": \"alice\""));
  // Context menu entries are installed in both desktop locations under the home.
  EXPECT_TRUE(fs::exists(alice_.home / "Library/Services/Share via Pelm.workflow/Contents/document.wflow"));
  EXPECT_TRUE(fs::exists(alice_.home / ".local/share/nautilus/scripts/Share via Pelm"));
  quit(alice_);
}

}  // namespace
}  // namespace pelm
