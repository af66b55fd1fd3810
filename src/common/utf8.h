// UTF-8 checks and repair.
#pragma once

#include <string>
#include <string_view>

namespace pelm::common {

bool is_valid_utf8(std::string_view s);

// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace pelm::common
