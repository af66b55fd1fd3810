// The Base64 content check of downloads: some servers deliver ZIP-based and
// PDF files Base64-encoded. Only names of such file kinds are decoded, so a
// text file that happens to hold Base64 is never rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::sync {

// True when the path's extension names a ZIP-based or PDF file kind.
bool may_hold_base64_container(std::string_view path);

// Standard Base64 (alphabet with "+" and "/", "=" padding required, no line
// breaks, unused bits zero). Nothing when `text` is not canonical Base64.
std::optional<std::string> decode_base64(std::string_view text);

struct Decoded {
  std::uint64_t size = 0;
  std::string sha256;
};
// Decodes the file `in` into `out` in chunks (memory stays flat). Nothing
// when the content is not canonical Base64; `out` may then hold a partial
// result for the caller to remove.
std::optional<Decoded> decode_base64_file(const std::filesystem::path& in, const std::filesystem::path& out);

}  // namespace pelm::sync
