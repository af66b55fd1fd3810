// Faults queued by tests for the next exchanges of a kind. Each queued fault
// applies to `count` exchanges, then disappears; a fault queued for "any"
// applies to whichever exchange comes first.
//
// Thread-safety: all methods may be called from any thread (one mutex).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolma_server {

enum class ExchangeKind { Login, Request, Upload, Download, Poll, Hub };

struct Fault {
  std::string kind = "any";  // login, request, upload, download, poll, hub, any
  int count = 1;
  int status = 0;            // 0: keep the normal status
  std::string body;          // replaces the body when status != 0
  int delay_ms = 0;
  bool drop = false;         // close the connection without a usable answer
};

const char* kind_name(ExchangeKind kind);
bool valid_fault_kind(const std::string& kind);

class FaultQueue {
 public:
  void push(Fault fault);
  // Takes one use of the first fault matching the exchange, if any.
  std::optional<Fault> take(ExchangeKind kind);
  void clear();
  std::vector<Fault> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

}  // namespace tolma_server
