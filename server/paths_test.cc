/*
 * Unit tests for request-path parsing, display forms, percent decoding, expiry-text parsing and
 * content-type choice. The table-driven tests send every row through a single call and tag each
 * failed expectation with the input text, so the failing row shows in the output.
 */
#include "paths.h"

#include <gtest/gtest.h>

#include "protocol_plain.h"
#include "service.h"

namespace tolma_server {
namespace {

// One parse case. owner and rel are compared only for rows expected to succeed, so failing rows
// leave them empty.
struct PathCase {
  const char* raw;
  bool ok;
  const char* owner;
  const char* rel;
};

TEST(StoragePath, AcceptsOwnAndTildePathsAndRejectsEscapes) {
  // Every row is parsed for session account "me". Plain paths take that owner and tilde paths take
  // the named one. The rows cover traversal, absolute, doubled-slash, backslash, bad-owner,
  // reserved-name, control-character and UTF-8 cases, including valid multi-byte names kept byte
  // for byte.
  const PathCase cases[] = {
      {"", true, "me", ""},
      {"Docs/a.txt", true, "me", "Docs/a.txt"},
      {"Docs/", true, "me", "Docs"},
      {"~alice", true, "alice", ""},
      {"~alice/Shared/x y.txt", true, "alice", "Shared/x y.txt"},
      {"..", false, "", ""},
      {"Docs/../../bob", false, "", ""},
      {"Docs/./a", false, "", ""},
      {"/etc/passwd", false, "", ""},
      {"Docs//a", false, "", ""},
      {"Docs\\..\\a", false, "", ""},
      {"~../x", false, "", ""},
      {"~/x", false, "", ""},
      {"~alice/../bob", false, "", ""},
      {".stage/up_1", false, "", ""},
      {"~alice/.stage/up_1", false, "", ""},
      {"Docs/.stage", true, "me", "Docs/.stage"},
      {"line\nbreak", false, "", ""},
      {"bad\xff\xfe.txt", false, "", ""},
      {"caf\xc3\xa9/\xe2\x9c\x93.txt", true, "me", "caf\xc3\xa9/\xe2\x9c\x93.txt"},
  };
  for (const auto& c : cases) {
    auto p = parse_storage_path(c.raw, "me");
    EXPECT_EQ(p.has_value(), c.ok) << c.raw;
    // Fields are compared only when parsing succeeded and was expected to; a wrong outcome has
    // already been reported above.
    if (p && c.ok) {
      EXPECT_EQ(p->owner, c.owner) << c.raw;
      EXPECT_EQ(p->rel, c.rel) << c.raw;
    }
  }
  // A NUL must be passed with an explicit length, since a C string would end at it and the parser
  // would never see it.
  EXPECT_FALSE(parse_storage_path(std::string_view("a\0b", 3), "me"));
}

TEST(StoragePath, DisplaysPlainForOwnerAndTildeForOthers) {
  // The tilde flag is set, yet display_for looks only at owner versus account.
  StoragePath p{"alice", "Shared/a", true};
  EXPECT_EQ(p.display_for("alice"), "Shared/a");
  EXPECT_EQ(p.display_for("bob"), "~alice/Shared/a");
  EXPECT_EQ(p.name(), "a");
  EXPECT_EQ(p.parent(), "Shared");
}

TEST(PercentDecode, DecodesEscapesAndRejectsBrokenOnes) {
  EXPECT_EQ(percent_decode("a%20b%23c+d").value(), "a b#c+d");
  // Encoded dots decode to "..", so decoding alone does not stop traversal; only the path checks
  // do.
  EXPECT_EQ(percent_decode("%2e%2E").value(), "..");
  EXPECT_FALSE(percent_decode("abc%2"));
  EXPECT_FALSE(percent_decode("abc%"));
  EXPECT_FALSE(percent_decode("%zz"));
}

TEST(ExpiryText, ReadsLocalAndUtcForms) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // With tm_isdst at -1, mktime decides daylight time for the local form. utc is copied before
  // mktime runs, because mktime normalizes the struct it is given.
  tm.tm_isdst = -1;
  std::tm utc = tm;
  EXPECT_EQ(parse_expiry("20250305T140709Z"), static_cast<std::int64_t>(timegm(&utc)));
  EXPECT_EQ(parse_expiry("20250305T140709"), static_cast<std::int64_t>(mktime(&tm)));
  // These are refused: empty text, a lone Z, dashed separators, an out-of-range month, a space
  // instead of T, missing seconds and a non-digit.
  for (const char* bad : {"", "Z", "2025-03-05T14:07:09", "20251305T140709", "20250305 140709",
                          "20250305T1407", "20250305T14070x"})
    EXPECT_FALSE(parse_expiry(bad)) << bad;
}

TEST(ContentType, ByExtensionAndNeverHtml) {
  // Extensions match case-insensitively and only the last one counts, taken from the last
  // component. HTML pages and executables get the generic type.
  const std::pair<const char*, std::string_view> cases[] = {
      {"a/report.PDF", proto::MIME_PDF},  {"x.tar.gz", proto::MIME_GZ},
      {"noext", proto::MIME_GENERIC},     {"dir.d/noext", proto::MIME_GENERIC},
      {"page.html", proto::MIME_GENERIC}, {"page.HTM", proto::MIME_GENERIC},
      {"a.docx", proto::MIME_DOCX},       {"photo.jpeg", proto::MIME_JPEG},
      {"notes.txt", proto::MIME_TEXT},    {"setup.exe", proto::MIME_GENERIC},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace tolma_server
