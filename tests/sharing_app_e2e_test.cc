// The real pelm-drive binary with a share invitation waiting in bob's INBOX:
// the running program lists it in the menu, accepts it from there, and
// offers the pulled file in the Share submenu. A script runner on PATH
// records the scripts and answers for the user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/status_item.h"
#include "server.h"
#include "support/child.h"
#include "support/engine_env.h"
#include "support/temp_dir.h"

namespace pelm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::slurp;
using test_support::spit;
using testing::HasSubstr;
using testing::Not;

class SharingAppE2E : public testing::Test {
 protected:
  void SetUp() override {
    tolma_server::ServerOptions opt;
    opt.data_dir = dir_.path() / "server";
    opt.users = {{"alice", "secret", "Alice Smith"}, {"bob", "hunter2", ""}};
    server_ = std::make_unique<tolma_server::TolmaServer>(std::move(opt));
    ASSERT_TRUE(server_->start());
    spit(dir_.path() / "server/accounts/alice/files/Shared/notes.txt", "from alice");
    ASSERT_TRUE(server_->service().grant("alice", "Shared", "bob", "lr"));
    const std::string block =
        "<syncRequest version=\"1\"><name>Shared</name><request>filesSubscribe</request><params>~alice/Shared</params>"
        "</syncRequest>";
    ASSERT_TRUE(server_->service().deliver_mail("bob", "alice", "Access Control List: Shared", "<p>shared</p>", block));
    fs::create_directories(bin_);
    fs::create_directories(home_);
  }

  // A script runner that records its scripts and prints `answer`.
  void script_runner(const std::string& answer) {
    spit(bin_ / "osascript", "#!/bin/sh\necho \"$@\" >> \"$HOME/scripts.txt\"\ncat >> \"$HOME/scripts.txt\"\nprintf '%s' '" +
                              answer + "'\n");
    fs::permissions(bin_ / "osascript", fs::perms::owner_all);
  }

  void start() {
    app_ = std::make_unique<test_support::Child>(
        std::vector<std::string>{PELM_DRIVE_BIN, server_->url(), "bob", "hunter2", folder().string()},
        std::map<std::string, std::string>{{"HOME", home_.string()},
                                           {"XDG_DATA_HOME", ""},
                                           {"XDG_CONFIG_HOME", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"NO_COLOR", "1"},
                                           {"PATH", bin_.string() + ":/usr/bin:/bin"}},
        home_ / "output.txt");
    ASSERT_TRUE(eventually([&] { return log().find("Ready, menu is running") != std::string::npos; }))
        << slurp(home_ / "output.txt");
  }
  void quit() {
    ASSERT_TRUE(eventually([&] { return platform::status::click(data_dir(), "Quit").has_value(); }, 10s));
    EXPECT_EQ(app_->wait_for(15s), 0);
  }

  fs::path folder() const { return home_ / "Sync"; }
  fs::path data_dir() const { return home_ / ".local/share/kelpo/PelmDrive"; }
  std::string log() const { return slurp(data_dir() / "pelmdrive.log"); }
  std::string status() const { return platform::status::render_status(data_dir()).value_or(""); }

  test_support::TempDir dir_;
  fs::path home_ = dir_.path() / "bob-home", bin_ = dir_.path() / "bin";
  std::unique_ptr<tolma_server::TolmaServer> server_;
  std::unique_ptr<test_support::Child> app_;
};

// An invitation that is already waiting when the program starts is listed
// in the menu (popups are for invitations that arrive while it runs).
TEST_F(SharingAppE2E, InvitationWaitingAtStartIsAcceptedFromTheMenu) {
  script_runner("");
  start();
  EXPECT_THAT(log(), HasSubstr("[PelmDrive] Share invite scanner initialized"));
  ASSERT_TRUE(eventually([&] { return status().find("✅ Shared — alice") != std::string::npos; }, 10s)) << status();
  EXPECT_THAT(status(), HasSubstr("📥 1 share invitation(s)"));
  EXPECT_FALSE(fs::exists(folder() / "alice/Shared"));

  ASSERT_TRUE(platform::status::click(data_dir(), "  ✅ Shared — alice"));
  EXPECT_TRUE(eventually([&] { return slurp(folder() / "alice/Shared/notes.txt") == "from alice"; })) << log();
  EXPECT_THAT(log(), HasSubstr("[Tray] Accepted invite UID 1"));
  EXPECT_TRUE(eventually([&] { return status().find("✅") == std::string::npos; }, 10s)) << status();
  EXPECT_THAT(slurp(home_ / "scripts.txt"), Not(HasSubstr("has shared the folder")));

  // The Share submenu offers the pulled file; bob may only read it, so the
  // view link he picks is refused with the owner message.
  script_runner("Copy view link");
  ASSERT_TRUE(eventually([&] { return platform::status::click(data_dir(), "🔗 notes.txt").has_value(); }, 10s))
      << status();
  EXPECT_TRUE(eventually([&] {
    return slurp(home_ / "scripts.txt").find("Links can only be created by the owner") != std::string::npos;
  })) << slurp(home_ / "scripts.txt");
  EXPECT_THAT(log(), HasSubstr("[GW] view on \"~alice/Shared/notes.txt\" (dir=false)"));
  quit();
}

}  // namespace
}  // namespace pelm
