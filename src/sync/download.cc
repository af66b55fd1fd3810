// download_file: a streamed download into a temporary file beside the
// target, the Base64 content check, and the rename into place.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "common/fs.h"
#include "sync/base64.h"
#include "sync/engine_internal.h"
#include "sync/hash.h"
#include "sync/sync.h"

namespace pelm::sync {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Reads up to n bytes. A shorter file gives fewer, and a file that cannot be opened gives an empty
// string.
std::string read_head(const fs::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// A name beside the target, built from the temp prefix, the target's file name and 16 hex digits
// from a per-thread generator. Each thread has its own generator, so no lock is needed, and the
// final rename stays within one directory.
fs::path sibling_temp(const fs::path& target) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return target.parent_path() /
         fmt::format("{}{}.{:016x}", common::kTempPrefix, target.filename().string(), rng());
}

}  // namespace

Status SyncEngine::download_file(std::string_view p, const fs::path& local) {
  // Creating the parents would re-create a sync folder that has gone.
  if (!check_sync_folder())
    return std::unexpected(IoError::other("the sync folder is missing or unreadable"));
  common::create_dirs(local.parent_path());
  auto report = client_->download(p, local);
  if (!report) return std::unexpected(report.error());
  fs::path temp = report->temp_file;
  std::uint64_t size = report->size;
  std::string hash = report->sha256;
  std::error_code ec;

  // Only candidate kinds longer than 8 bytes are checked. They are decoded only when their first
  // characters match the Base64 starts of ZIP or PDF content, as in the test cases 'UEsDBA==' and
  // 'JVBERi0x'.
  if (size > 8 && may_hold_base64_container(p)) {
    const std::string head = read_head(temp, 5);
    if (head.starts_with("UEsD") || head.starts_with("JVBER")) {
      const fs::path decoded = sibling_temp(local);
      // The decoded file replaces the download only when decoding succeeds and yields at least one
      // byte. Otherwise the original stays and the partial output is removed.
      if (auto d = decode_base64_file(temp, decoded); d && d->size > 0) {
        fs::remove(temp, ec);
        temp = decoded;
        size = d->size;
        hash = d->sha256;
      } else {
        fs::remove(decoded, ec);
      }
    }
  }
  logger()->info("[S] download_file: {} ({} bytes, hash={})", p, size, hash.substr(0, 16));

  // When the local item cannot be replaced, the temp file is dropped and the state is left
  // unchanged.
  if (!may_replace_local(p, local, hash, "changed locally and on the server")) {
    fs::remove(temp, ec);
    return std::unexpected(
        IoError::other(fmt::format("{} not replaced: the local item could not be kept aside", local.string())));
  }
  // The hash and the download time are recorded before the rename puts the file at `local`.
  state_->set_hash(p, hash);
  {
    std::lock_guard lock(recent_mu_);
    recent_downloads_.insert_or_assign(std::string(p), clock_->steady_now());
  }
  fs::rename(temp, local, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(IoError::other(fmt::format("cannot write {}: {}", local.string(), ec.message())));
  }
  // Size and mtime are read from the file after the rename. A failed stat leaves the stored values
  // as they were.
  const auto written = local_stat(local);
  if (written) state_->set_local_stat(p, written->size, written->mtime_ns);
  logger()->info("[S] wrote {} bytes to {}", written ? written->size : 0, quoted(local));
  return {};
}

}  // namespace pelm::sync
