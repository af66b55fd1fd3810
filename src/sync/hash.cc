/*
 * Computes SHA-256 digests as lowercase hex, either of bytes in one call or of a file streamed in
 * 64 KiB chunks, and counts each hash_file call in a process-wide relaxed counter.
 */
#include "sync/hash.h"

#include <atomic>
#include <fstream>

#include "tolma/sha256.h"

namespace pelm::sync {

std::string hash_bytes(std::string_view bytes) {
  tolma::Sha256 h;
  h.update(bytes);
  return h.hex();
}

namespace {
std::atomic<std::uint64_t> g_files_hashed{0};
}  // namespace

std::uint64_t files_hashed() { return g_files_hashed.load(std::memory_order_relaxed); }

std::optional<std::string> hash_file(const std::filesystem::path& file) {
  // Counted before opening, so files that cannot be read count too.
  g_files_hashed.fetch_add(1, std::memory_order_relaxed);
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  tolma::Sha256 h;
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    if (n > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (in.bad()) return std::nullopt;
  return h.hex();
}

}  // namespace pelm::sync
