// The main loop's refresh rules, driven pass by pass through the fake clock:
// the status follows the store and the connection every 3 s, at once when
// locks changed, and not in between.
#include <gtest/gtest.h>

#include "main/main_loop.h"
#include "platform/status_item.h"
#include "support/engine_env.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;

class MainLoopTest : public EngineEnv {
 protected:
  std::string status() {
    app.poll_event();  // the idle hook publishes
    auto text = platform::status::render_status(shell_dir.path());
    EXPECT_TRUE(text);
    return text.value_or("");
  }
  static main::Flag flag() { return std::make_shared<std::atomic<bool>>(false); }

  TempDir shell_dir;
  platform::app::App& app = platform::app::shared();
};

TEST_F(MainLoopTest, StatusRefreshesEveryThreeSecondsAndAtOnceWhenLocksChange) {
  auto shell = platform::status::HeadlessShell::create(shell_dir.path());
  ASSERT_TRUE(shell);
  app.add_idle_hook([s = *shell] { s->publish(); });
  main::Flag stop = flag(), locks_changed = flag(), notify_finished = flag();
  tray::TrayApp tray(alice.folder, stop, *shell, alice.runner);
  tray.set_client(alice.client);
  tray.set_engine(alice.engine);
  tray.set_file_lock_mgr(alice.locks);
  tray.set_store(alice.state);
  auto panel = progress::ProgressWindow::create(*shell);
  main::Running r{app,         alice.clock,  tray,         panel, alice.progress, alice.state, alice.client,
                  alice.locks, stop,         locks_changed, notify_finished};

  auto last = alice.clock->steady_now();
  main::refresh_status(r);
  EXPECT_NE(status().find("PelmDrive — 0 files synced"), std::string::npos) << status();

  // A file arrives; the status shows it only once 3 s have passed.
  server_put("alice", "a.txt", "hello");
  ASSERT_TRUE(alice.engine->pull_remote(""));
  const auto start = alice.clock->steady_now();
  int passes = 0;
  while (!main::main_loop_pass(r, last)) {
    ++passes;
    ASSERT_LT(passes, 1000);
    EXPECT_NE(status().find("0 files synced"), std::string::npos);
  }
  const auto waited = alice.clock->steady_now() - start;
  EXPECT_GE(waited, 3s - 50ms);
  EXPECT_LT(waited, 3s + 100ms);
  EXPECT_NE(status().find("PelmDrive — 1 files synced"), std::string::npos) << status();

  // Nothing is due right after a refresh ...
  EXPECT_FALSE(main::main_loop_pass(r, last));
  // ... unless locks changed: then at once, and the flag is taken.
  alice.client->logout();
  locks_changed->store(true);
  EXPECT_TRUE(main::main_loop_pass(r, last));
  EXPECT_FALSE(locks_changed->load());
  const auto now = status();
  EXPECT_NE(now.find("Disconnected"), std::string::npos) << now;
  EXPECT_NE(now.find("Reconnecting"), std::string::npos) << now;
  (*shell)->close();
}

}  // namespace
}  // namespace pelm::test_support
