/*
 * Keeps the progress record that the sync threads write and the panel reads. Each function takes
 * the record's mutex and edits the data; most set dirty so the next window update redraws.
 * show_requested and hide_at decide when the panel appears and hides. begin opens a pass,
 * sync_file and done_file report each file, and finish schedules the hide.
 */
#include "progress/progress.h"

#include <fmt/format.h>

namespace pelm::progress {
namespace {

// Newest goes to the front and the oldest is dropped past limit; with limit 10 and ten entries, an
// eleventh push drops the first one.
void push_front_capped(std::deque<std::string>& list, std::string entry, std::size_t limit) {
  list.push_front(std::move(entry));
  if (list.size() > limit) list.pop_back();
}

}  // namespace

SharedProgress new_shared(std::shared_ptr<Clock> clock) { return std::make_shared<Shared>(std::move(clock)); }

void set_status(const SharedProgress& p, std::string_view text) {
  std::lock_guard lock(p->mu);
  auto& d = p->data;
  d.status = text;
  d.show_requested = true;
  d.dirty = true;
  d.hide_at.reset();
}

void begin(const SharedProgress& p, std::uint64_t total, std::string_view text) {
  std::lock_guard lock(p->mu);
  auto& d = p->data;
  d.total = total;
  d.done = 0;
  d.status = text;
  // recent is not cleared, so the menu's recent files survive from one pass to the next.
  d.detail.clear();
  d.log.clear();
  d.show_requested = true;
  d.dirty = true;
  d.hide_at.reset();
}

void sync_file(const SharedProgress& p, std::string_view name, bool download) {
  std::lock_guard lock(p->mu);
  auto& d = p->data;
  d.detail = fmt::format("{} {}", download ? "↓" : "↑", name);
  // While a finished pass waits to hide, late files change the detail but do not ask for the panel
  // to be shown.
  if (!d.hide_at) d.show_requested = true;
  if (!download) {
    d.status = "Uploading...";
    push_front_capped(d.recent, fmt::format("↑ {}", name), kRecentLimit);
  }
  d.dirty = true;
}

void done_file(const SharedProgress& p, std::string_view name) {
  std::lock_guard lock(p->mu);
  auto& d = p->data;
  d.done += 1;
  d.detail = fmt::format("✓ {}", name);
  push_front_capped(d.log, std::string(name), kLogLimit);
  push_front_capped(d.recent, fmt::format("✓ {}", name), kRecentLimit);
  // With total 0 the status from begin or set_status stays; with total 10 the ninth file gives
  // "Downloading... 9/10" and the tenth "✓ 10 files synced".
  if (d.total != 0)
    d.status = d.done < d.total ? fmt::format("Downloading... {}/{}", d.done, d.total)
                                : fmt::format("✓ {} files synced", d.done);
  d.dirty = true;
}

void finish(const SharedProgress& p, std::string_view text) {
  // The clock is read before the lock; show_requested is left alone, so finish by itself never
  // brings the panel up.
  const auto now = p->clock->steady_now();
  std::lock_guard lock(p->mu);
  auto& d = p->data;
  d.status = text;
  d.detail = "All files up to date.";
  d.hide_at = now + kHideDelay;
  d.dirty = true;
}

void set_storage(const SharedProgress& p, std::uint64_t used, std::uint64_t limit, std::uint64_t files,
                 std::uint64_t file_limit) {
  std::lock_guard lock(p->mu);
  // dirty is not set, since the window's update does not draw the storage totals.
  p->data.storage = {used, limit, files, file_limit};
}

Storage get_storage(const SharedProgress& p) {
  std::lock_guard lock(p->mu);
  return p->data.storage;
}

std::vector<std::string> get_recent(const SharedProgress& p) {
  std::lock_guard lock(p->mu);
  return {p->data.recent.begin(), p->data.recent.end()};
}

ProgressData snapshot(const SharedProgress& p) {
  std::lock_guard lock(p->mu);
  return p->data;
}

}  // namespace pelm::progress
