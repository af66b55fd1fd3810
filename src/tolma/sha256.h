// Incremental SHA-256 over OpenSSL's EVP interface, giving lower-case hex.
//
// Thread-safety: one object per transfer; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelm::tolma {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void reset();
  void update(std::string_view bytes);
  // The digest of everything since the last reset; ends this digest.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace pelm::tolma
