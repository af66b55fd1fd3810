/*
 * Checks that decode_base64 accepts only canonical Base64 and that only ZIP-based and PDF
 * extensions count as candidates. It also checks that the chunked file decoder matches the
 * in-memory decoder in bytes, size and SHA-256, and pins hash_bytes to a fixed digest.
 */
#include "sync/base64.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/temp_dir.h"
#include "sync/hash.h"

namespace pelm::sync {
namespace {

TEST(Base64, DecodesOnlyCanonicalText) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Each rejected case breaks one rule. A length that is not a multiple of four fails, and so does
  // a line break, which is outside the alphabet. 'BB==' leaves unused bits set, '=' appears before
  // the last quad, and '!' is outside the alphabet.
  const Case cases[] = {
      {"UEsDBA==", std::string("PK\x03\x04", 4)},
      {"JVBERi0x", "%PDF-1"},
      {"", ""},
      {"UEsDBA=", std::nullopt},     // missing padding
      {"UEsDBA", std::nullopt},
      {"UEsD\nBA==", std::nullopt},  // line break
      {"UEsDBB==", std::nullopt},    // unused bits set
      {"UE=DBA==", std::nullopt},    // padding inside
      {"UEsD!A==", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
}

TEST(Base64, OnlyZipAndPdfKindsAreCandidates) {
  EXPECT_TRUE(may_hold_base64_container("a/Report.PDF"));
  EXPECT_TRUE(may_hold_base64_container("x.docx"));
  EXPECT_FALSE(may_hold_base64_container("encoded.txt"));
  EXPECT_FALSE(may_hold_base64_container("zip"));
  EXPECT_FALSE(may_hold_base64_container("dir.pdf/readme"));
}

TEST(Base64, FileDecodeMatchesWholeDecodeAcrossChunks) {
  test_support::TempDir dir;
  // Longer than one chunk, so the chunk boundaries are exercised.
  std::string plain;
  // 300000 bytes encode to 400000 characters, more than one 262144-byte chunk, so decoding crosses
  // a chunk boundary. 300000 is a multiple of three, so this input has no padding.
  for (int i = 0; i < 300000; ++i) plain.push_back(static_cast<char>(i * 7 + i / 255));
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  // A reference encoder: each three bytes become four characters, with '=' standing in for a
  // missing second or third byte.
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(plain[i]);
    const auto b1 = i + 1 < plain.size() ? static_cast<unsigned char>(plain[i + 1]) : 0;
    const auto b2 = i + 2 < plain.size() ? static_cast<unsigned char>(plain[i + 2]) : 0;
    enc += kAlpha[b0 >> 2];
    enc += kAlpha[((b0 & 3) << 4) | (b1 >> 4)];
    enc += i + 1 < plain.size() ? kAlpha[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    enc += i + 2 < plain.size() ? kAlpha[b2 & 63] : '=';
  }
  ASSERT_EQ(decode_base64(enc), plain);
  ASSERT_TRUE(common::write_file_atomic(dir.path() / "in", enc, 0600));
  const auto d = decode_base64_file(dir.path() / "in", dir.path() / "out");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, plain.size());
  EXPECT_EQ(d->sha256, hash_bytes(plain));
  EXPECT_EQ(common::read_file(dir.path() / "out").value(), plain);

  // Dropping one character leaves a length that is not a multiple of four, which the file decoder
  // rejects once it reaches the end.
  ASSERT_TRUE(common::write_file_atomic(dir.path() / "bad", enc.substr(0, enc.size() - 1), 0600));
  EXPECT_FALSE(decode_base64_file(dir.path() / "bad", dir.path() / "out2"));
}

TEST(Hash, KnownDigest) {
  EXPECT_EQ(hash_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace pelm::sync
