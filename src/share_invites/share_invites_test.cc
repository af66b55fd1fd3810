/*
 * Checks two free helpers of the share-invitation scanner against fixed inputs: normalising share
 * paths, and pulling tag text out of mail XML.
 */
#include "share_invites/share_invites.h"

#include <gtest/gtest.h>

namespace pelm::share_invites {
namespace {

TEST(NormalizeSharePath, CollapsesSlashesAndDropsAFileNameBelowAFolder) {
  // Each pair is an input and its expected output; a failed check prints the input that failed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~bob//Shared/report.pdf", "~bob/Shared"},
      {"~bob/Shared/report.pdf", "~bob/Shared"},
      {"~bob/notes.d", "~bob/notes.d"},              // nothing but the owner above it
      {"~bob/Shared/2024", "~bob/Shared/2024"},      // no dot: a folder
      {"~bob///Shared//Sub", "~bob/Shared/Sub"},
      {"~bob/Shared/v1.2/a.txt", "~bob/Shared/v1.2"},
      {"~bob", "~bob"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_share_path(in), out) << in;
}

TEST(ExtractTagText, TrimsAndNeedsBothTagsWithoutAttributes) {
  EXPECT_EQ(extract_tag_text("<a><Subject>  Hi there \n</Subject></a>", "Subject"), "Hi there");
  // With two matching elements, only the text of the first one is returned.
  EXPECT_EQ(extract_tag_text("<params>~x/y</params><params>~z</params>", "params"), "~x/y");
  EXPECT_EQ(extract_tag_text("<Subject>open only", "Subject"), std::nullopt);
  EXPECT_EQ(extract_tag_text("<Subject lang=\"en\">x</Subject>", "Subject"), std::nullopt);
  // A closing tag that comes only before the opening tag does not count.
  EXPECT_EQ(extract_tag_text("</Subject>x<Subject>", "Subject"), std::nullopt);
  // An empty element gives an empty string, not nothing.
  EXPECT_EQ(extract_tag_text("<From></From>", "From"), "");
}

}  // namespace
}  // namespace pelm::share_invites
