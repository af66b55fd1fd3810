// Text helpers of the Tolma protocol: requests are built from fixed fragments
// with escaped values, replies are searched as text. Pure functions, safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelm::tolma {

// Escapes "&", "<", ">" and '"' (in that order) for a value placed in a
// request. Apostrophes pass unchanged.
std::string xml_esc(std::string_view text);

// The raw value of the first `name="..."` in `reply` (plain substring search:
// a longer attribute name ending in `name` matches too). Nothing when the
// pattern or its closing quote is missing. Entities are not decoded.
std::optional<std::string> extract_attr(std::string_view reply, std::string_view name);

// Every byte other than ASCII letters, digits, "-", ".", "_" and "~" becomes
// "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Percent-encodes each "/"-separated component; the separators stay.
std::string encode_path(std::string_view path);

// An unsigned decimal with one optional leading "+"; anything else (signs,
// letters, empty, beyond 64 bits) reads as 0.
std::uint64_t parse_u64(std::string_view text);

// `text` without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// The text between the first `open` and the next `close` after it, trimmed;
// nothing when either is missing.
std::optional<std::string_view> between(std::string_view text, std::string_view open,
                                        std::string_view close);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace pelm::tolma
