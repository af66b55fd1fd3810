// Fatal errors: log the message, print it on standard error and end the
// process at once (no static destructors, so live worker threads are never
// raced by teardown).
#pragma once

#include <string_view>

namespace pelm {

[[noreturn]] void fatal(std::string_view message);

}  // namespace pelm
