/*
 * Checks the text helpers and mime_type_for against fixed inputs, mostly through tables whose
 * failures print the offending input.
 */
#include "tolma/text.h"

#include <gtest/gtest.h>

#include "tolma/protocol.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

TEST(XmlEsc, EscapesMarkupOnceAndLeavesApostrophes) {
  EXPECT_EQ(xml_esc(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // Input that is already escaped is escaped again; the leading ampersand turns into "&amp;"
  // itself.
  EXPECT_EQ(xml_esc("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_esc(""), "");
}

TEST(ExtractAttr, PlainSubstringSearch) {
  struct Case {
    std::string_view reply, name;
    std::optional<std::string> want;
  };
  // Single-quoted values never match because the pattern is the name followed by =", and bytes
  // that are not valid UTF-8 come back unchanged.
  const Case cases[] = {
      {R"(<x name="b"/>)", "name", "b"},
      {R"(<x filename="a" name="b"/>)", "name", "a"},  // the suffix of filename matches first
      {R"(<x name=""/>)", "name", ""},
      {R"(<x name="a&amp;b"/>)", "name", "a&amp;b"},  // raw, not decoded
      {R"(<x name="unterminated)", "name", std::nullopt},
      {R"(<x name='single'/>)", "name", std::nullopt},
      {"", "name", std::nullopt},
      {"name=\"\xff\xfe\"", "name", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_attr(c.reply, c.name), c.want) << c.reply;
}

TEST(PercentEncode, UnreservedSetOnly) {
  EXPECT_EQ(percent_encode("a b+c@d"), "a%20b%2Bc%40d");
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // The é is two UTF-8 bytes, C3 and A9, each encoded on its own; percent_encode encodes a lone
  // slash, which encode_path keeps.
  EXPECT_EQ(percent_encode("/é"), "%2F%C3%A9");
  EXPECT_EQ(encode_path("dir a/x #1.txt"), "dir%20a/x%20%231.txt");
  EXPECT_EQ(encode_path("~bob/Sh ared/"), "~bob/Sh%20ared/");
}

TEST(ParseU64, DigitsWithOptionalPlus) {
  struct Case {
    std::string_view text;
    std::uint64_t want;
  };
  // The largest 64-bit value parses while one more overflows to 0, and " 1" shows that leading
  // space is not skipped.
  const Case cases[] = {
      {"42", 42},          {"+42", 42}, {"-1", 0},  {"12ab", 0}, {"", 0}, {"+", 0}, {"++1", 0},
      {" 1", 0},           {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.text), c.want) << c.text;
}

TEST(Base64, StandardWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // The length-3 constructor keeps the embedded zero byte, where a C string would end.
  EXPECT_EQ(base64_encode(std::string("\xff\x00\xfe", 3)), "/wD+");
}

TEST(MimeType, ExtensionAfterLastDotLowerCased) {
  struct Case {
    std::string_view path;
    std::string want;
  };
  // Upper-case extensions match after lower-casing, and for a/b.tar.gz only the text after the
  // last dot counts.
  const Case cases[] = {
      {"Report.PDF", proto::MIME_PDF.str()},
      {"a/b.tar.gz", proto::MIME_GZ.str()},
      {"README", proto::MIME_GENERIC.str()},
      {"my.dir/README", proto::MIME_GENERIC.str()},  // "dir/README" is no known extension
      {"page.HTM", proto::MIME_HTML.str()},
      {"x.docx", proto::MIME_DOCX.str()},
      {"setup.msi", proto::MIME_GENERIC.str()},
      {"notes.txt", proto::MIME_TEXT.str()},
      {"a.zip", proto::MIME_ZIP.str()},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace pelm::tolma
