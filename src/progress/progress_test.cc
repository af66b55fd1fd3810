/*
 * Tests the progress record functions against a fake clock: status texts through a pass, the caps
 * on the log and recent lists, the rules for show requests and hide times, and the storage round
 * trip.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

namespace pelm::progress {
namespace {

class ProgressTest : public testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // The fake clock lets a hide time be compared exactly with steady_now() plus kHideDelay.
  SharedProgress p_ = new_shared(clock_);
};

TEST_F(ProgressTest, PassCountsFilesAndEndsWithSyncedText) {
  begin(p_, 10, "Syncing...");
  for (int i = 1; i <= 10; ++i) {
    sync_file(p_, "f" + std::to_string(i), true);
    done_file(p_, "f" + std::to_string(i));
    if (i == 9) {
      // After nine of ten files, done_file has written the counting status, not the final one.
      EXPECT_EQ(snapshot(p_).status, "Downloading... 9/10");
    }
  }
  const ProgressData d = snapshot(p_);
  EXPECT_EQ(d.status, "✓ 10 files synced");
  EXPECT_EQ(d.done, 10u);
  EXPECT_EQ(d.detail, "✓ f10");
  EXPECT_EQ(d.log.front(), "f10");
  EXPECT_EQ(get_recent(p_).front(), "✓ f10");
}

TEST_F(ProgressTest, DoneFileWithoutTotalKeepsStatus) {
  set_status(p_, "Checking");
  done_file(p_, "a");
  // new_shared starts with total 0, so done_file leaves the status from set_status in place.
  EXPECT_EQ(snapshot(p_).status, "Checking");
}

TEST_F(ProgressTest, UploadsChangeStatusAndRecentDownloadsDoNot) {
  begin(p_, 0, "Syncing...");
  sync_file(p_, "in.txt", true);
  EXPECT_EQ(snapshot(p_).detail, "↓ in.txt");
  EXPECT_EQ(snapshot(p_).status, "Syncing...");
  // A download only sets the detail; an upload also switches the status to "Uploading..." and adds
  // to recent.
  EXPECT_TRUE(get_recent(p_).empty());
  sync_file(p_, "out.txt", false);
  EXPECT_EQ(snapshot(p_).detail, "↑ out.txt");
  EXPECT_EQ(snapshot(p_).status, "Uploading...");
  EXPECT_EQ(get_recent(p_), std::vector<std::string>{"↑ out.txt"});
}

TEST_F(ProgressTest, ListsAreCappedNewestFirst) {
  begin(p_, 0, "x");
  // After 51 completions the log keeps "51" down to "2" and recent keeps "✓ 51" down to "✓ 42".
  for (int i = 1; i <= 51; ++i) done_file(p_, std::to_string(i));
  const ProgressData d = snapshot(p_);
  ASSERT_EQ(d.log.size(), kLogLimit);
  EXPECT_EQ(d.log.front(), "51");
  EXPECT_EQ(d.log.back(), "2");
  ASSERT_EQ(d.recent.size(), kRecentLimit);
  EXPECT_EQ(d.recent.front(), "✓ 51");
  EXPECT_EQ(d.recent.back(), "✓ 42");
}

TEST_F(ProgressTest, FinishSchedulesHideAndShowRequestsFollowTheRules) {
  begin(p_, 1, "Syncing...");
  EXPECT_TRUE(snapshot(p_).show_requested);
  // Clears the flag the way the window's update does when it shows the panel, so the check below
  // proves a late file does not set it again.
  p_->data.show_requested = false;  // the panel took the request
  finish(p_, "Done");
  ProgressData d = snapshot(p_);
  EXPECT_EQ(d.detail, "All files up to date.");
  ASSERT_TRUE(d.hide_at);
  EXPECT_EQ(*d.hide_at, clock_->steady_now() + kHideDelay);

  // A file within the hide delay updates the detail but does not cancel it.
  sync_file(p_, "late", true);
  d = snapshot(p_);
  EXPECT_EQ(d.detail, "↓ late");
  EXPECT_FALSE(d.show_requested);
  EXPECT_TRUE(d.hide_at);

  // begin and set_status cancel the pending hide.
  begin(p_, 0, "again");
  EXPECT_FALSE(snapshot(p_).hide_at);
  finish(p_, "Done");
  set_status(p_, "busy");
  EXPECT_FALSE(snapshot(p_).hide_at);
}

TEST_F(ProgressTest, StorageRoundTrips) {
  // A new record starts with all four storage values at zero.
  EXPECT_EQ(get_storage(p_), (Storage{0, 0, 0, 0}));
  set_storage(p_, 1, 2, 3, 4);
  EXPECT_EQ(get_storage(p_), (Storage{1, 2, 3, 4}));
}

}  // namespace
}  // namespace pelm::progress
