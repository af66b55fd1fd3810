/*
 * Checks the label helpers against fixed cases: byte sizes, shortened paths, lock lines with their
 * limits and owner texts, the icon pixels around the state dot, and the Share submenu built on a
 * temporary tree that holds a symbolic-link loop.
 */
#include "tray/labels.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tray/logo.h"

namespace pelm::tray {
namespace {
namespace fs = std::filesystem;
using testing::ElementsAre;

// Sizes round to the nearest unit (1535 gives 1 KB, 1536 gives 2 KB). Rounding up to 1024 KB does
// not switch to MB. B and KB show no decimal; MB and GB show one.
TEST(TrayLabels, FmtSize) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},         {1535, "1 KB"},
      {1536, "2 KB"},       {1048575, "1024 KB"},   {1048576, "1.0 MB"},    {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(fmt_size(n), want) << n;
}

TEST(TrayLabels, ShortPath) {
  const std::string forty(40, 'a');
  const std::string fortyone(41, 'b');
  // The cut counts characters, not bytes, so the two-byte first letter still leaves 36 x's before
  // the ellipsis.
  const std::string wide = std::string(41, 'x').replace(0, 1, "é");  // 41 characters, 42 bytes
  EXPECT_EQ(short_path("dir/" + forty), forty);
  EXPECT_EQ(short_path("dir\\" + fortyone), std::string(37, 'b') + "…");
  EXPECT_EQ(short_path(wide), "é" + std::string(36, 'x') + "…");
  EXPECT_EQ(short_path("plain.txt"), "plain.txt");
  // A trailing separator leaves an empty last component.
  EXPECT_EQ(short_path("ends/with/"), "");
}

TEST(TrayLabels, LockLinesWithLimitsAndTexts) {
  EXPECT_THAT(lock_labels({}, {}, "ann"), ElementsAre("No files are locked."));

  std::vector<std::pair<std::string, std::int64_t>> held;
  // There are 25 held locks, above the limit of 20, so only f0 to f19 get lines. f1 and f2 test
  // the zero and under-a-minute timeouts; the others show 75 s as 1m 15s.
  for (int i = 0; i < 25; ++i) held.emplace_back("Docs/f" + std::to_string(i) + ".docx", 75);
  held[1].second = 0;
  held[2].second = 59;
  const std::vector<OtherLock> others = {
      {"Docs/f0.docx", "bob", "20240115T143000"},  // also held by us: shown once
      {"~bob/Team/Budget.xlsx", "bob", "20240115T143000"},
      {"Mine.docx", "ann", "20240115T090500Z"},
      {"Short.docx", "carl", "soon"},
      {"Odd.docx", "carl", "20240115Tab3000"},
  };
  const auto labels = lock_labels(held, others, "ann");
  // The header counts all 25 held locks plus the 4 other locks left once the duplicate f0 is
  // dropped (29). The lines are 20 held and 4 others.
  ASSERT_EQ(labels.size(), 1u + 20u + 4u);
  EXPECT_EQ(labels[0], "🔒 29 file(s) locked");
  EXPECT_EQ(labels[1], "  ✏ f0.docx — timeout: 1m 15s");
  EXPECT_EQ(labels[2], "  ✏ f1.docx — timeout: 0s");
  EXPECT_EQ(labels[3], "  ✏ f2.docx — timeout: 59s");
  // Other locks show only the last path component, and a parsable expiry shows hour and minute,
  // with or without a trailing Z. An owner equal to `me` gets the other-device text. An expiry
  // that does not parse is shown as it stands.
  EXPECT_EQ(labels[21], "  🔒 Budget.xlsx — bob (until 14:30)");
  EXPECT_EQ(labels[22], "  🔒 Mine.docx — you (other device) (until 09:05)");
  EXPECT_EQ(labels[23], "  🔒 Short.docx — carl (soon)");
  EXPECT_EQ(labels[24], "  🔒 Odd.docx — carl (20240115Tab3000)");
}

TEST(TrayLabels, IconHasTheStateDotAndAWhiteRing) {
  const auto icon = make_icon(76, 175, 80);
  ASSERT_EQ(icon.size(), 4096u);
  auto pixel = [&](int x, int y) {
    const std::size_t i = static_cast<std::size_t>(y * 32 + x) * 4;
    return std::vector<int>{icon[i], icon[i + 1], icon[i + 2], icon[i + 3]};
  };
  // The dot is centred at (24,24), where d is the distance from it.
  EXPECT_EQ(pixel(24, 24), (std::vector<int>{76, 175, 80, 255}));
  EXPECT_EQ(pixel(29, 24), (std::vector<int>{76, 175, 80, 255}));    // d = 5
  EXPECT_EQ(pixel(30, 24), (std::vector<int>{255, 255, 255, 255}));  // d = 6
  EXPECT_EQ(pixel(2, 2), (std::vector<int>{kLogo[(2 * 32 + 2) * 4], kLogo[(2 * 32 + 2) * 4 + 1],
                                           kLogo[(2 * 32 + 2) * 4 + 2], 255}));
}

TEST(TrayLabels, ShareMenuListsFoldersFirstSortedAndSurvivesLinkLoops) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  for (const char* d : {"B", "a", ".hidden", "not uploaded", "B/inner"}) fs::create_directories(root / d);
  for (const char* f : {"z.txt", "A.txt", "~$lock.docx", "Thumbs.db", "desktop.ini", "B/inner/deep.txt"})
    std::ofstream(root / f) << "x";
  fs::create_directory_symlink(root, root / "B" / "loop");

  auto menu = platform::status::Menu::create();
  std::vector<std::pair<std::string, std::string>> items;
  build_share_menu(root, *menu, items);

  std::vector<std::string> top;
  for (const auto& item : menu->items()) top.push_back(item.label);
  // Folders come before files, and names sort by byte value, so "B" precedes "a".
  EXPECT_THAT(top, ElementsAre("📁 B", "📁 a", "🔗 A.txt", "🔗 z.txt"));
  const auto& b = *menu->items()[0].submenu;
  ASSERT_EQ(b.items().size(), 2u);  // "inner"; the loop back to the root is empty
  EXPECT_EQ(b.items()[0].label, "📁 inner");
  EXPECT_EQ(b.items()[1].label, "📁 loop");
  EXPECT_TRUE(b.items()[1].submenu->items().empty());
  // Share items are recorded depth first, so the file inside B/inner comes before the top-level
  // files.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].second, (root / "B/inner/deep.txt").string());
  EXPECT_EQ(items[1].second, (root / "A.txt").string());
  EXPECT_EQ(menu->items()[2].id, items[1].first);
}

}  // namespace
}  // namespace pelm::tray
