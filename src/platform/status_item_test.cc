/*
 * Exercises the status layer on a temporary folder: Menu edits and the shared generation counter,
 * the headless shell writing status.json and serving control.sock, the command-line helpers
 * render_status and click, and the App event loop. Each ShellTest gets a new shell in its own
 * folder. Tests that render or click call publish first, because status.json and the socket
 * thread's snapshot reflect only what was last published. Accepted clicks come back from
 * try_recv_event as MenuEvents, in the order they were made.
 */
#include "platform/status_item.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "platform/app.h"
#include "support/temp_dir.h"

namespace pelm::platform::status {
namespace {
namespace fs = std::filesystem;
using testing::HasSubstr;

// insert(1) puts B between A and C, and the five top-level items are A, B, C, Sub and the
// separator. After A is removed, B is first. A second remove of the same id, or a set_text on an
// unknown id, returns false. Position 99 is past the end and is clamped, so the item is appended.
TEST(Menu, EditsKeepIdsUniqueAndBumpTheGeneration) {
  auto menu = Menu::create();
  const std::string a = menu->append("A", false);
  const std::string c = menu->append("C", true);
  const auto before = Menu::generation();
  const std::string b = menu->insert(1, "B", false);
  EXPECT_GT(Menu::generation(), before);
  std::string sub_id;
  auto sub = menu->append_submenu("Sub", true, &sub_id);
  sub->append("inner", true);
  menu->append_separator();
  EXPECT_EQ(std::set<std::string>({a, b, c, sub_id}).size(), 4u);

  ASSERT_EQ(menu->items().size(), 5u);
  EXPECT_EQ(menu->items()[1].label, "B");
  EXPECT_TRUE(menu->set_text(b, "B2"));
  EXPECT_EQ(menu->items()[1].label, "B2");
  EXPECT_TRUE(menu->remove(a));
  EXPECT_FALSE(menu->remove(a));
  EXPECT_FALSE(menu->set_text("item-unknown", "x"));
  EXPECT_EQ(menu->items().front().id, b);
  const std::string end = menu->insert(99, "end", true);
  EXPECT_EQ(end, menu->items().back().id);
}

// sample_menu records the ids of the Share submenu's item and of Quit so that click results and
// events can be compared with them.
class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = HeadlessShell::create(dir_.path());
    ASSERT_TRUE(s) << s.error().message;
    shell_ = *s;
  }

  std::shared_ptr<Menu> sample_menu() {
    auto menu = Menu::create();
    menu->append("Pelm Drive", false);
    menu->append_separator();
    auto share = menu->append_submenu("Share", true);
    share_item_ = share->append("🔗 notes.txt", true);
    quit_ = menu->append("Quit", true);
    return menu;
  }

  test_support::TempDir dir_;
  std::shared_ptr<HeadlessShell> shell_;
  std::string share_item_, quit_;
};

TEST_F(ShellTest, PublishesMenuIconTooltipAndPanel) {
  shell_->set_menu(sample_menu());
  shell_->set_tooltip("Pelm Drive — 3 files synced");
  Rgba icon(kIconSize * kIconSize * 4, 0);
  // Byte offset of the pixel at row 24, column 24: (24 * 32 + 24) * 4 = 3168. Its R, G and B bytes
  // 76, 175 and 80 appear in hex as #4caf50 in the expected render.
  const std::size_t centre = (24 * kIconSize + 24) * 4;
  icon[centre] = 76, icon[centre + 1] = 175, icon[centre + 2] = 80;
  EXPECT_TRUE(shell_->set_icon(icon));
  // Ten bytes instead of 32 * 32 * 4 = 4096 is the wrong size, so the icon is refused.
  EXPECT_FALSE(shell_->set_icon(Rgba(10)));
  shell_->show();
  shell_->set_title("Syncing...");
  shell_->set_progress(10, 3);
  shell_->publish();

  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / kStatusFile).c_str(), &st), 0);
  // Both the status file and the socket must be mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / kControlSocket).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto text = render_status(dir_.path());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "running\n"
            "icon: #4caf50\n"
            "tooltip: Pelm Drive — 3 files synced\n"
            "menu:\n"
            "  Pelm Drive\n"
            "  ----\n"
            "  [Share] >\n"
            "    [🔗 notes.txt]\n"
            "  [Quit]\n"
            "panel: shown\n"
            "  Syncing...\n"
            "  [3/10] \n");
}

// Deleting the file and publishing again without a change must not recreate it; a new tooltip then
// makes the next publish write again.
TEST_F(ShellTest, PublishWritesOnlyWhenSomethingChanged) {
  shell_->set_tooltip("one");
  shell_->publish();
  const auto file = dir_.path() / kStatusFile;
  fs::remove(file);
  shell_->publish();
  EXPECT_FALSE(fs::exists(file));
  shell_->set_tooltip("two");
  shell_->publish();
  EXPECT_THAT(common::read_file(file).value(), HasSubstr("two"));
}

TEST_F(ShellTest, ClicksByLabelOrIdBecomeMenuEvents) {
  shell_->set_menu(sample_menu());
  shell_->publish();
  EXPECT_EQ(click(dir_.path(), "Quit"), quit_);
  // A submenu item can be clicked by its id, and that id is returned.
  EXPECT_EQ(click(dir_.path(), share_item_), share_item_);  // inside a submenu, by id
  const auto disabled = click(dir_.path(), "Pelm Drive");
  ASSERT_FALSE(disabled);
  EXPECT_THAT(disabled.error().message, HasSubstr("disabled"));
  EXPECT_FALSE(click(dir_.path(), "Nothing"));
  // Only the two successful clicks above may queue events, so this text with an embedded newline
  // must not cause a second click.
  EXPECT_FALSE(click(dir_.path(), "Quit\nclick Share"));

  auto e1 = shell_->try_recv_event();
  auto e2 = shell_->try_recv_event();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->id, quit_);
  EXPECT_EQ(e2->id, share_item_);
  EXPECT_FALSE(shell_->try_recv_event());
}

// After close, a click cannot connect and fails with the NotConnected kind rather than a lookup
// error.
TEST_F(ShellTest, CloseRemovesTheSocketAndMarksTheStatusStopped) {
  shell_->publish();
  shell_->close();
  EXPECT_FALSE(fs::exists(dir_.path() / kControlSocket));
  EXPECT_THAT(render_status(dir_.path()).value(), testing::StartsWith("not running\n"));
  const auto r = click(dir_.path(), "Quit");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::NotConnected);
}

// A missing status.json and one that is not valid JSON are both errors.
TEST(StatusRender, MissingOrDamagedStatusIsAnError) {
  test_support::TempDir dir;
  EXPECT_FALSE(render_status(dir.path()));
  ASSERT_TRUE(common::write_file_atomic(dir.path() / kStatusFile, "{oops", 0600));
  EXPECT_FALSE(render_status(dir.path()));
}

// A block dispatched from another thread waits until poll_event runs it on the calling thread and
// returns true. The idle hook runs only on a poll that finds nothing to do, and that poll returns
// false.
TEST(App, BlocksFromOtherThreadsRunOnThePollingThread) {
  app::App app;
  int idle_runs = 0;
  app.add_idle_hook([&] { ++idle_runs; });
  std::thread::id ran_on;
  std::thread([&] { app.dispatch_main([&] { ran_on = std::this_thread::get_id(); }); }).join();
  EXPECT_TRUE(app.poll_event());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(idle_runs, 0);
  EXPECT_FALSE(app.poll_event());
  EXPECT_EQ(idle_runs, 1);
}

}  // namespace
}  // namespace pelm::platform::status
