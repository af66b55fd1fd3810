/*
 * Table-driven tests pin the edge cases of the path helpers: sanitising, temporary-name filtering,
 * safe-name checks, both mapping directions against one shared subscription list, and virtual
 * owner folders.
 */
#include "sync/paths.h"

#include <gtest/gtest.h>

namespace pelm::sync {
namespace {

TEST(SanitizeDirName, Table) {
  struct Case {
    std::string in, out;
  };
  // Each row pairs an input with its expected output; a failing row prints its input.
  const Case cases[] = {
      {"Plans: 2025. ", "Plans_ 2025"},
      {"...", ""},
      {"", ""},
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\tin", "tab_in"},
      {"  lead", "  lead"},
      {"trail\xc2\xa0", "trail"},            // no-break space
      {"x\xe3\x80\x80.", "x"},                // ideographic space and a dot
      {"caf\xc3\xa9", "caf\xc3\xa9"},         // letters above ASCII stay
      {"end\t", "end_"},                     // a tab is a control character first
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_dir_name(c.in), c.out) << c.in;
}

TEST(IsTemp, Table) {
  struct Case {
    std::string path;
    bool temp;
  };
  // Matching is case-sensitive, so ".TMP" and ".tmp" count while ".Tmp" and "Desktop.ini" do not.
  // Only a leading "not uploaded" component is filtered, never a deeper one.
  const Case cases[] = {
      {"docs/~$Report.docx", true},
      {"~owner", true},
      {"a/.~lock.x.odt#", true},
      {".~lock", false},  // shorter than the lock-file prefix
      {"x/file.TMP", true},
      {"x/file.tmp", true},
      {"x/file.Tmp", false},
      {"x/file.tmpl", false},
      {"pics/Thumbs.db", true},
      {"Desktop.ini", false},
      {"desktop.ini", true},
      {".DS_Store", true},
      {"not uploaded/a.txt", true},
      {"not uploaded\\a.txt", true},
      {"not uploaded", false},
      {"sub/not uploaded/a", false},
      {"a/.pelm-tmp-file.txt.0123", true},
      {"report.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temp(c.path), c.temp) << c.path;
}

TEST(IsSafeName, RejectsNamesThatLeaveTheFolder) {
  // The NUL case is built with an explicit length, since a string literal would end at the NUL.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3), "/"}) EXPECT_FALSE(is_safe_name(bad));
  // Dots combined with other text, or three dots, are ordinary names.
  for (const std::string good : {"a", "...", "..a", "~x", "a b"}) EXPECT_TRUE(is_safe_name(good));
}

// Order matters: the narrower project subscription comes before the whole-storage subscription of
// the same owner, so server-to-local mapping picks it first. The third entry is a single-file
// subscription.
const std::vector<SubscribedFolder> kSubs = {
    {"~alice/Projects/X", "alice/Projects/X", false, false},
    {"~alice", "alice/Files", true, false},
    {"~bob/notes.txt", "bob/notes.txt", false, true},
};

TEST(PathMapping, ServerToLocal) {
  struct Case {
    std::string pelm, root, rel;
  };
  // The whole-storage row places an unsubscribed folder of that owner below its local "Files"
  // copy, and the root cases show the root itself mapping to the empty path.
  const Case cases[] = {
      {"~alice/Projects/X", "", "alice/Projects/X"},
      {"~alice/Projects/X/a/b.txt", "", "alice/Projects/X/a/b.txt"},
      {"~alice/Other", "", "alice/Files/Other"},  // the whole-storage subscription
      {"~bob/notes.txt", "", "bob/notes.txt"},
      {"~carol/x", "", "~carol/x"},  // no subscription: an own path
      {"Docs/a.txt", "", "Docs/a.txt"},
      {"Sync/Docs/a.txt", "Sync", "Docs/a.txt"},
      {"Sync", "Sync", ""},
      {"Synced/a.txt", "Sync", "Synced/a.txt"},  // only a real folder prefix is cut
  };
  for (const auto& c : cases) EXPECT_EQ(pelm_to_local_rel(c.pelm, kSubs, c.root), c.rel) << c.pelm;
}

TEST(PathMapping, LocalToServer) {
  struct Case {
    std::string rel, root, pelm;
  };
  // Backslash input maps like slash input, and a subscription's local folder itself maps back to
  // its tilde path.
  const Case cases[] = {
      {"alice/Projects/X/a.txt", "", "~alice/Projects/X/a.txt"},
      {"alice\\Projects\\X\\a.txt", "", "~alice/Projects/X/a.txt"},
      {"alice/Files", "", "~alice"},
      {"bob/notes.txt", "", "~bob/notes.txt"},
      {"Docs\\a.txt", "Sync", "Sync/Docs/a.txt"},
      {"Docs/a.txt", "", "Docs/a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_rel_to_pelm(c.rel, kSubs, c.root), c.pelm) << c.rel;
}

TEST(PathMapping, VirtualOwnerFolders) {
  struct Case {
    std::string rel;
    bool is_virtual;
  };
  // Owner folders, and their parts outside every subscription, are virtual. Paths whose first
  // component holds no subscription, and the empty path, are not.
  const Case cases[] = {
      {"alice", true},
      {"alice/Projects", true},
      {"alice/Projects/Y", true},
      {"alice/Projects/X", false},
      {"alice/Projects/X/deep/file", false},
      {"alice/Files/a", false},
      {"bob", true},
      {"bob/notes.txt", false},
      {"bob/other.txt", true},
      {"Docs/a.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_or_unauthorized(c.rel, kSubs), c.is_virtual) << c.rel;
}

TEST(PathMapping, HelpersOnEdges) {
  // Only slashes at the ends are removed; a string of slashes alone becomes empty.
  EXPECT_EQ(trim_slashes("//a/b//"), "a/b");
  EXPECT_EQ(trim_slashes("///"), "");
  EXPECT_EQ(parent_of("a/b/c"), "a/b");
  EXPECT_EQ(parent_of("a"), "");
  EXPECT_EQ(last_part("a/b/c"), "c");
  EXPECT_EQ(owner_of("~alice/x/y"), "alice");
  EXPECT_EQ(owner_of("~~bob"), "bob");
  EXPECT_TRUE(is_at_or_below("a/b", "a"));
  EXPECT_FALSE(is_at_or_below("ab", "a"));
}

}  // namespace
}  // namespace pelm::sync
