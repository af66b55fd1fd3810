/*
 * Drives ProgressWindow with a recording panel and a fake clock. Checks that the window starts
 * hidden and draws the counting status and the newest-first log. Also checks the bar maximum, the
 * hide on time after finish despite late files, the panel staying up when a new pass begins, and
 * reopening a panel the user closed.
 */
#include "progress/window.h"

#include <gtest/gtest.h>

namespace pelm::progress {
namespace {
using namespace std::chrono_literals;

// A panel that records what it was told; the "user" can close it.
class FakePanel : public platform::status::Panel {
 public:
  // The comma expressions keep each override to one statement; shows counts how often the window
  // opened the panel.
  void show() override { state.on_screen = true, ++shows; }
  void hide() override { state.on_screen = false; }
  bool on_screen() const override { return state.on_screen; }
  void set_title(std::string t) override { state.title = std::move(t); }
  void set_progress(double max, double value) override { state.progress_max = max, state.progress_value = value; }
  void set_detail(std::string t) override { state.detail = std::move(t); }
  void set_log(std::string t) override { state.log = std::move(t); }

  platform::status::PanelState state;
  int shows = 0;
};

class WindowTest : public testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  SharedProgress p_ = new_shared(clock_);
  std::shared_ptr<FakePanel> panel_ = std::make_shared<FakePanel>();
  ProgressWindow w_ = ProgressWindow::create(panel_);
};

TEST_F(WindowTest, CreatedHiddenWithInitialTexts) {
  EXPECT_FALSE(panel_->state.on_screen);
  EXPECT_EQ(panel_->state.title, "Syncing...");
  w_.update(p_);
  EXPECT_FALSE(panel_->state.on_screen);
}

TEST_F(WindowTest, ShowsProgressAndLogNewestFirst) {
  begin(p_, 2, "Syncing...");
  done_file(p_, "a.txt");
  w_.update(p_);
  EXPECT_TRUE(panel_->state.on_screen);
  EXPECT_EQ(panel_->state.title, "Downloading... 1/2");
  EXPECT_EQ(panel_->state.progress_max, 2);
  EXPECT_EQ(panel_->state.progress_value, 1);
  done_file(p_, "b.txt");
  w_.update(p_);
  EXPECT_EQ(panel_->state.log, "✓ b.txt\n✓ a.txt");
  EXPECT_EQ(panel_->state.title, "✓ 2 files synced");
}

TEST_F(WindowTest, ProgressBarMaximumIsOneBelowTwoFiles) {
  // All cases share one record; begin resets done, so each case calls done_file exactly done
  // times.
  for (const auto& [total, done, max] : {std::tuple{0u, 0u, 1.0}, {1u, 1u, 1.0}, {5u, 2u, 5.0}}) {
    begin(p_, total, "x");
    for (unsigned i = 0; i < done; ++i) done_file(p_, "f");
    w_.update(p_);
    EXPECT_EQ(panel_->state.progress_max, max) << total;
    EXPECT_EQ(panel_->state.progress_value, done) << total;
  }
}

TEST_F(WindowTest, HidesFourSecondsAfterFinishEvenWithLateFiles) {
  begin(p_, 0, "Syncing...");
  w_.update(p_);
  finish(p_, "Done");
  // The hide is due at 4s; at 2s a late download changes the detail while the panel stays up.
  clock_->advance(2s);
  sync_file(p_, "late.txt", true);
  w_.update(p_);
  EXPECT_TRUE(panel_->state.on_screen);
  EXPECT_EQ(panel_->state.detail, "↓ late.txt");
  // At 4s now equals hide_at, which is enough to hide, and update also clears hide_at.
  clock_->advance(2s);
  w_.update(p_);
  EXPECT_FALSE(panel_->state.on_screen);
  EXPECT_FALSE(snapshot(p_).hide_at);
}

TEST_F(WindowTest, BeginDuringTheHideDelayKeepsThePanel) {
  begin(p_, 0, "a");
  w_.update(p_);
  finish(p_, "Done");
  clock_->advance(1s);
  // begin cancels the hide, so six seconds after finish the panel is still up, showing the new
  // title.
  begin(p_, 3, "again");
  clock_->advance(5s);
  w_.update(p_);
  EXPECT_TRUE(panel_->state.on_screen);
  EXPECT_EQ(panel_->state.title, "again");
}

TEST_F(WindowTest, ClosedPanelComesBackAtTheNextShowRequest) {
  set_status(p_, "one");
  w_.update(p_);
  // Closing from outside leaves visible_ true until the next update sees on_screen() return false.
  panel_->state.on_screen = false;  // the user closes it
  w_.update(p_);
  EXPECT_FALSE(w_.visible());
  EXPECT_FALSE(panel_->state.on_screen);
  set_status(p_, "two");
  w_.update(p_);
  EXPECT_TRUE(panel_->state.on_screen);
  // A closed panel returns only on a new show request; set_status "two" causes the second show()
  // call.
  EXPECT_EQ(panel_->shows, 2);
}

}  // namespace
}  // namespace pelm::progress
