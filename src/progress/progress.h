// The shared progress and status record: the sync engine reports the start
// of a pass, each file it transfers and completes, the end of the pass and
// the storage totals; the panel and the menu read it.
//
// Thread-safety: every operation locks the record's mutex for its whole
// duration and calls out to nothing while holding it. Written by the sync and
// quick-sync threads, read by the main thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace pelm::progress {

inline constexpr std::size_t kLogLimit = 50;
inline constexpr std::size_t kRecentLimit = 10;
inline constexpr auto kHideDelay = std::chrono::seconds(4);

// Used bytes, byte limit, file count, file limit.
using Storage = std::array<std::uint64_t, 4>;

struct ProgressData {
  std::string status;
  std::string detail;
  std::deque<std::string> log;     // newest first
  std::deque<std::string> recent;  // newest first
  std::optional<Clock::SteadyTime> hide_at;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  Storage storage{};
  bool show_requested = false;
  bool dirty = false;
};

// The record with the mutex that guards it and the clock it reads "now" from.
struct Shared {
  explicit Shared(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  mutable std::mutex mu;
  ProgressData data;
  std::shared_ptr<Clock> clock;
};
using SharedProgress = std::shared_ptr<Shared>;

SharedProgress new_shared(std::shared_ptr<Clock> clock = real_clock());

void set_status(const SharedProgress& p, std::string_view text);
void begin(const SharedProgress& p, std::uint64_t total, std::string_view text);
void sync_file(const SharedProgress& p, std::string_view name, bool download);
void done_file(const SharedProgress& p, std::string_view name);
void finish(const SharedProgress& p, std::string_view text);
void set_storage(const SharedProgress& p, std::uint64_t used, std::uint64_t limit, std::uint64_t files,
                 std::uint64_t file_limit);
Storage get_storage(const SharedProgress& p);
std::vector<std::string> get_recent(const SharedProgress& p);
// A copy of the whole record (for the panel and tests).
ProgressData snapshot(const SharedProgress& p);

}  // namespace pelm::progress
