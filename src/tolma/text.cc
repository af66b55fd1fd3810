/*
 * Builds and reads the text of protocol exchanges: values going out are escaped or
 * percent-encoded, replies coming back are searched as plain substrings, and decimal numbers and
 * base64 are handled strictly. Every function works on bytes without regard to UTF-8 and keeps no
 * state.
 */
#include "tolma/text.h"

#include <charconv>

#include "common/text.h"

namespace pelm::tolma {

std::string xml_esc(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> extract_attr(std::string_view reply, std::string_view name) {
  std::string pattern;
  pattern.reserve(name.size() + 2);
  pattern.append(name).append("=\"");
  const auto at = reply.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + pattern.size();
  // Searching from start rather than from at keeps the pattern's own opening quote from being
  // taken as the closing one; name="" gives start equal to end and an empty string.
  const auto end = reply.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(reply.substr(start, end - start));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Iterating as unsigned char keeps bytes above 0x7F positive, so c >> 4 stays within 0..15; the
  // byte 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encode_path(std::string_view path) {
  std::string out;
  while (true) {
    const auto slash = path.find('/');
    // With npos, substr takes the rest, so the last component is encoded before the loop stops; "a
    // b/" gives "a%20b/" with an empty final component.
    out += percent_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::uint64_t parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow is reported as result_out_of_range, and it yields 0 just like trailing characters
  // do, so 0 also means failure.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string_view trim(std::string_view text) { return common::trim(text); }

std::optional<std::string_view> between(std::string_view text, std::string_view open,
                                        std::string_view close) {
  const auto a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const auto start = a + open.size();
  const auto b = text.find(close, start);
  if (b == std::string_view::npos) return std::nullopt;
  // close is sought only after the end of open; "<a> x </a>" with "<a>" and "</a>" gives "x".
  return trim(text.substr(start, b - start));
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail of one byte yields two characters and "==", and a tail of two bytes yields three and
  // "="; for "fo" n is 0x666F00, whose indices 25, 38 and 60 spell "Zm8=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace pelm::tolma
