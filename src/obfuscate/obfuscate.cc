#include "obfuscate/obfuscate.h"

#include "common/fatal.h"
#include "common/utf8.h"

namespace pelm::obfuscate {

const Key& key() {
  // A function-local static is initialised once, concurrent first callers
  // wait for it. The seed passes through a volatile so the key is computed
  // at run time rather than folded into the image as a constant table.
  static const Key k = [] {
    volatile std::uint64_t seed = PELM_OBFUSCATE_SEED;
    return derive_key(seed);
  }();
  return k;
}

std::string d(const unsigned char* blob, std::size_t n) {
  const Key& k = key();
  if (n == 0) return {};
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(blob[i] ^ k[i % kKeySize]);
  if (!common::is_valid_utf8(out)) fatal("invalid decrypted UTF-8");
  return out;
}

}  // namespace pelm::obfuscate
