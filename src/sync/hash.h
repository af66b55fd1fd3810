// SHA-256 of content, as the lowercase hexadecimal text the store keeps.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::sync {

// The lowercase hex SHA-256 of `bytes` (64 characters).
std::string hash_bytes(std::string_view bytes);

// The hash of a file's content, read in chunks; nothing when it cannot be read.
std::optional<std::string> hash_file(const std::filesystem::path& file);

// Incremental form, for content that is streamed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();  // ends the computation

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace pelm::sync
