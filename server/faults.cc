/*
 * Names the exchange kinds, checks a fault kind against the seven accepted names, and keeps a
 * mutex-guarded list of faults. push appends, take hands out one use of the earliest matching
 * fault, and snapshot copies the list.
 */
#include "faults.h"

#include <array>

namespace tolma_server {

const char* kind_name(ExchangeKind kind) {
  switch (kind) {
    case ExchangeKind::Login: return "login";
    case ExchangeKind::Request: return "request";
    case ExchangeKind::Upload: return "upload";
    case ExchangeKind::Download: return "download";
    case ExchangeKind::Poll: return "poll";
    case ExchangeKind::Hub: return "hub";
  }
  // Reached only for a value outside the enum, which then reads as "any".
  return "any";
}

bool valid_fault_kind(const std::string& kind) {
  static const std::array<const char*, 7> kKinds = {"login", "request", "upload", "download",
                                                    "poll", "hub", "any"};
  for (const char* k : kKinds)
    if (kind == k) return true;
  return false;
}

void FaultQueue::push(Fault fault) {
  // A fault with no uses would never be taken, so it is not stored.
  if (fault.count <= 0) return;
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

std::optional<Fault> FaultQueue::take(ExchangeKind kind) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // An "any" fault matches every kind; faults are tried in push order.
    if (it->kind != "any" && it->kind != kind_name(kind)) continue;
    Fault out = *it;
    out.count = 1;
    // The returned copy reports count 1, while the stored fault loses a use and is erased at zero;
    // a count of 2 serves two takes.
    if (--it->count <= 0) faults_.erase(it);
    return out;
  }
  return std::nullopt;
}

void FaultQueue::clear() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<Fault> FaultQueue::snapshot() const {
  std::lock_guard lock(mu_);
  return faults_;
}

}  // namespace tolma_server
