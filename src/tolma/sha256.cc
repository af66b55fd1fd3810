/*
 * Computes SHA-256 incrementally through an OpenSSL EVP context that Ctx owns and frees. The
 * constructor starts a digest, update feeds bytes, and hex finishes it, so a further digest needs
 * reset first.
 */
#include "tolma/sha256.h"

#include <openssl/evp.h>

#include "common/fatal.h"

namespace pelm::tolma {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) fatal("cannot create a SHA-256 context");
  reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) fatal("cannot start a SHA-256 digest");
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finishing leaves the context unusable until reset starts it again; for SHA-256 len is 32,
  // giving 64 hex digits.
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace pelm::tolma
