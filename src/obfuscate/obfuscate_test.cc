/*
 * Checks scrambled literals at and past the key length, and that each one comes back as its text.
 * Also checks that the key is built once and equals the one derived from the seed, and that a
 * result which is not UTF-8 ends the process.
 */
#include "obfuscate/obfuscate.h"

#include <gtest/gtest.h>

namespace pelm::obfuscate {
namespace {

PELM_SCRAMBLED(kEmpty, 0, "");
PELM_SCRAMBLED(kShort, 5, "hello");
// 33 bytes, one more than the 32-byte key, so the last byte wraps back to key byte 0.
PELM_SCRAMBLED(k33, 33, "0123456789abcdef0123456789abcdefZ");
PELM_SCRAMBLED(kUnicode, 14, "\xe2\x9c\x93 synced \xe2\x86\x91");

TEST(Obfuscate, RoundTripsLiterals) {
  EXPECT_EQ(kEmpty.str(), "");
  EXPECT_EQ(kShort.str(), "hello");
  EXPECT_EQ(k33.str(), "0123456789abcdef0123456789abcdefZ");
  EXPECT_EQ(kUnicode.str(), "\xe2\x9c\x93 synced \xe2\x86\x91");
}

TEST(Obfuscate, BlobIsNotThePlainText) {
  EXPECT_NE(std::string(reinterpret_cast<const char*>(kShort.blob.data()), 5), "hello");
}

TEST(Obfuscate, LongLiteralReusesKeyCyclically) {
  // Byte 32 is scrambled with key byte 0, like byte 0.
  EXPECT_EQ(k33.blob[32] ^ static_cast<unsigned char>('Z'), key()[0]);
  EXPECT_EQ(k33.blob[0] ^ static_cast<unsigned char>('0'), key()[0]);
}

TEST(Obfuscate, KeyIsBuiltOnceAndStable) {
  const Key* first = &key();
  EXPECT_EQ(first, &key());
  EXPECT_EQ(*first, derive_key(PELM_OBFUSCATE_SEED));
}

TEST(ObfuscateDeathTest, InvalidUtf8IsFatal) {
  // 0xFF can never appear in UTF-8: scramble it by hand.
  unsigned char blob[2] = {static_cast<unsigned char>(0xFF ^ key()[0]),
                           static_cast<unsigned char>('a' ^ key()[1])};
  EXPECT_EXIT(d(blob, 2), testing::ExitedWithCode(1), "invalid decrypted UTF-8");
}

// d returns on n == 0 before touching the blob, so a null pointer is accepted.
TEST(Obfuscate, ZeroLengthDoesNotReadTheBlob) { EXPECT_EQ(d(nullptr, 0), ""); }

}  // namespace
}  // namespace pelm::obfuscate
