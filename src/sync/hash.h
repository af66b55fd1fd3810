// SHA-256 of content, as the lowercase hexadecimal text the store keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::sync {

// The lowercase hex SHA-256 of `bytes` (64 characters).
std::string hash_bytes(std::string_view bytes);

// The hash of a file's content, read in chunks; nothing when it cannot be read.
std::optional<std::string> hash_file(const std::filesystem::path& file);

// How many files `hash_file` has read since the process started (for the
// scan's benchmark and tests: an unchanged tree must cost no hashing).
std::uint64_t files_hashed();

}  // namespace pelm::sync
