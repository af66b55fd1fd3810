// Errors as values: operations that talk to the network or the disk return
// their result or an IoError. The first three kinds are temporary: callers
// retry them on a later cycle.
#pragma once

#include <expected>
#include <string>

namespace pelm {

struct IoError {
  enum class Kind { NotConnected, ConnectionReset, TimedOut, Other };
  Kind kind = Kind::Other;
  std::string message;

  bool is_temporary() const { return kind != Kind::Other; }
  static IoError other(std::string msg) { return {Kind::Other, std::move(msg)}; }
};

template <typename T>
using Result = std::expected<T, IoError>;

using Status = std::expected<void, IoError>;

}  // namespace pelm
