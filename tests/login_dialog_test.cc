// The login dialog against tolma-server in-process: the three questions,
// the test login, the saved account, the "Connection failed" alert, and the
// start-up login loop asking again after a refused password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "login/login.h"
#include "main/menubar.h"
#include "server.h"
#include "support/fake_runner.h"
#include "support/recording_presenter.h"
#include "support/temp_dir.h"

namespace pelm::login {
namespace {

using test_support::FakeRunner;
using testing::HasSubstr;

// Builds the text FakeRunner hands back for one answered dialog; answer("alice") gives "button
// returned:OK, text returned:alice\n".
std::string answer(std::string_view text) { return "button returned:OK, text returned:" + std::string(text) + "\n"; }

// Each test gets a fresh in-process server that knows one user, alice with password secret, plus
// config and data homes of its own.
class LoginDialogTest : public testing::Test {
 protected:
  void SetUp() override {
    tolma_server::ServerOptions o;
    o.data_dir = dir_.path() / "server";
    o.users = {{"alice", "secret", "Alice"}};
    server_ = std::make_unique<tolma_server::TolmaServer>(o);
    auto port = server_->start();
    // start yields the port or an error text; on failure SetUp stops here and prints that error.
    ASSERT_TRUE(port) << port.error();
  }

  // Members are built in declaration order, so dir_ exists before the two ScopedEnv members read
  // its path, and it outlives them.
  test_support::TempDir dir_;
  test_support::ScopedEnv config_home_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  test_support::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  std::unique_ptr<tolma_server::TolmaServer> server_;
};

TEST_F(LoginDialogTest, GoodAnswersAreTestedTrimmedAndSaved) {
  FakeRunner runner;
  runner.reply(answer(server_->url()));
  runner.reply(answer("alice"));
  runner.reply(answer("  secret  "));  // surrounding spaces are trimmed
  config::AppConfig cfg = config::AppConfig::defaults();
  // The old URL holds quotes, so scripts[0] shows them backslash-escaped inside the default
  // answer.
  cfg.server_url = R"(https://old.example/"quoted")";
  ASSERT_TRUE(show_login_dialog(cfg, runner));
  EXPECT_EQ(cfg.server_url, server_->url());
  EXPECT_EQ(cfg.username, "alice");
  EXPECT_EQ(cfg.password, "secret");
  // Reloading the configuration shows the answers were saved, not only written into cfg.
  const auto saved = config::AppConfig::load();
  EXPECT_EQ(saved.server_url, server_->url());
  EXPECT_EQ(saved.username, "alice");

  const auto scripts = runner.scripts();
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], R"(display dialog "Server URL:" default answer "https://old.example/\"quoted\"")");
  EXPECT_EQ(scripts[1], R"(display dialog "Username:" default answer "")");
  EXPECT_EQ(scripts[2], R"(display dialog "Password:" default answer "" with hidden answer)");
}

TEST_F(LoginDialogTest, CancelOrEmptyAnswerStopsWithoutMessage) {
  // cancel_at picks which of the three questions ends the dialog; good answers are queued for the
  // questions before it.
  for (int cancel_at = 0; cancel_at < 3; ++cancel_at) {
    for (bool empty : {false, true}) {
      FakeRunner runner;
      const std::string good[] = {answer(server_->url()), answer("alice"), answer("secret")};
      for (int i = 0; i < cancel_at; ++i) runner.reply(good[i]);
      // The dialog ends either on a blank answer (three spaces, empty once trimmed) or on the
      // cancel case, an empty reply with 1 as its second argument.
      empty ? runner.reply(answer("   ")) : runner.reply("", 1);
      config::AppConfig cfg = config::AppConfig::defaults();
      EXPECT_FALSE(show_login_dialog(cfg, runner));
      // Exactly cancel_at + 1 scripts means the dialog stopped at the failing question and showed
      // no alert; cancel_at 2 gives 3 scripts.
      EXPECT_EQ(runner.scripts().size(), static_cast<std::size_t>(cancel_at + 1));  // no alert
      EXPECT_EQ(cfg.username, "");
    }
  }
}

TEST_F(LoginDialogTest, RefusedLoginShowsTheReasonInAnEscapedAlert) {
  FakeRunner runner;
  runner.reply(answer(server_->url()));
  runner.reply(answer("alice"));
  runner.reply(answer("wrong"));
  config::AppConfig cfg = config::AppConfig::defaults();
  EXPECT_FALSE(show_login_dialog(cfg, runner));
  EXPECT_EQ(cfg.username, "");
  const auto scripts = runner.scripts();
  ASSERT_EQ(scripts.size(), 4u);
  EXPECT_THAT(scripts[3], testing::StartsWith(R"(display alert "Connection failed" message ")"));
  test_support::RecordingPresenter p;
  // Running the alert script through RecordingPresenter checks that it parses and carries a
  // non-empty message.
  EXPECT_EQ(test_support::run_with(p, scripts[3]), "button returned:OK");
  EXPECT_FALSE(p.dialogs.at(0).message.empty());

  // An unreachable server: the transport's error text, escaped.
  FakeRunner offline;
  // Port 1 on loopback gives the transport error, and the URL holds a quote and a backslash, so an
  // alert that echoed them unescaped would fail to parse.
  offline.reply(answer("http://127.0.0.1:1/\"x\\"));
  offline.reply(answer("alice"));
  offline.reply(answer("secret"));
  EXPECT_FALSE(show_login_dialog(cfg, offline));
  ASSERT_EQ(offline.scripts().size(), 4u);
  EXPECT_FALSE(test_support::run_with(p, offline.scripts()[3]).starts_with("parse error")) << offline.scripts()[3];
}

// The start-up loop: a refused password is cleared and the dialog asks
// again; its tested answers log in. A dialog that fails ends the loop.
TEST_F(LoginDialogTest, LoginLoopAsksAgainAfterARefusedPassword) {
  for (const bool good_answer : {true, false}) {
    FakeRunner runner;
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.server_url = server_->url();
    cfg.username = "alice";
    cfg.password = "stale";
    int dialogs = 0;
    std::string password_when_asked = "unset";
    // Each call queues its own three replies, reusing the URL and username the loop passes in.
    auto dialog = [&](config::AppConfig& c) {
      ++dialogs;
      password_when_asked = c.password;
      runner.reply(answer(c.server_url));
      runner.reply(answer(c.username));
      runner.reply(answer(good_answer ? "secret" : "still-wrong"));
      return show_login_dialog(c, runner);
    };
    auto client = main::login_loop(cfg, dialog, real_clock());
    EXPECT_EQ(dialogs, 1);
    // The stale password was cleared before the only dialog ran, in both rounds.
    EXPECT_EQ(password_when_asked, "");
    if (good_answer) {
      ASSERT_TRUE(client);
      EXPECT_TRUE(client->is_connected());
      EXPECT_EQ(cfg.password, "secret");
      EXPECT_EQ(runner.scripts().size(), 3u);
    } else {
      // A dialog that returns false ends the loop with no client; its fourth script is the
      // "Connection failed" alert.
      EXPECT_FALSE(client);
      ASSERT_EQ(runner.scripts().size(), 4u);  // the "Connection failed" alert
    }
  }
}

}  // namespace
}  // namespace pelm::login
