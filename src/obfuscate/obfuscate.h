// Scrambled literals: fixed texts (protocol names, SQL statements, file names,
// labels, log texts) are kept out of the program image in plain form. Each is
// scrambled at compile time with an XOR against a 32-byte key derived from a
// build seed, and turned back into text with `d` at the moment it is used.
//
// Thread-safety: `d` may be called from any thread; the key is built once per
// process on first use (synchronised) and only read afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#ifndef PELM_OBFUSCATE_SEED
#define PELM_OBFUSCATE_SEED 0x5e1f2a9c7d3b4e60ULL
#endif

namespace pelm::obfuscate {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<unsigned char, kKeySize>;

// Derives the key from the seed with splitmix64. Usable at compile time (to
// scramble) and at run time (to build the process's key).
constexpr Key derive_key(std::uint64_t seed) {
  Key key{};
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < kKeySize; i += 8) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8; ++b) key[i + b] = static_cast<unsigned char>(z >> (8 * b));
  }
  return key;
}

// The process's key, built on first use and kept for the life of the process.
const Key& key();

// Turns a blob of n scrambled bytes back into its text. Ends the process with
// the fatal error "invalid decrypted UTF-8" when the result is not UTF-8.
std::string d(const unsigned char* blob, std::size_t n);

// A literal of N bytes as stored in the program image.
template <std::size_t N>
struct Scrambled {
  std::array<unsigned char, N> blob{};
  std::string str() const { return d(blob.data(), N); }
  static constexpr std::size_t size() { return N; }
};

// Scrambles a plain text at compile time. `Expected` is the byte length the
// text must have; a text of any other length does not compile.
template <std::size_t Expected, std::size_t M>
consteval Scrambled<Expected> scramble(const char (&text)[M]) {
  static_assert(M - 1 == Expected, "scrambled literal has the wrong byte length");
  constexpr Key k = derive_key(PELM_OBFUSCATE_SEED);
  Scrambled<Expected> out{};
  for (std::size_t i = 0; i < Expected; ++i)
    out.blob[i] = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) ^ k[i % kKeySize]);
  return out;
}

}  // namespace pelm::obfuscate

// Declares a named scrambled literal of exactly LEN bytes.
#define PELM_SCRAMBLED(NAME, LEN, TEXT) \
  inline constexpr auto NAME = ::pelm::obfuscate::scramble<LEN>(TEXT)
