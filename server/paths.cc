/*
 * Turns request paths into an owner plus a path inside that owner's storage, and supplies the
 * small string helpers used on them. parse_storage_path first screens the whole text (NUL,
 * backslash, control bytes, UTF-8), then splits off a tilde owner, then walks the components with
 * valid_component. An accepted rel is therefore either empty or valid components joined by single
 * slashes, with no leading or trailing slash. name, parent and display_for rely on that shape and
 * simply cut at the last slash. percent_decode can produce any byte, including NUL or "/", so its
 * output is not yet a checked path.
 */
#include "paths.h"

#include <algorithm>

#include "common/utf8.h"
#include "protocol_plain.h"

namespace tolma_server {

std::string StoragePath::name() const {
  // For "Shared/a" this gives "a"; a top-level "a" has no slash and is returned whole.
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string StoragePath::parent() const {
  // For "Shared/a" this gives "Shared"; without a slash the item is top-level and its parent is
  // the root "".
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string StoragePath::display_for(std::string_view account) const {
  // Others get the tilde form, and the owner's root becomes "~" plus the owner with no trailing
  // slash.
  if (owner == account) return rel;
  return rel.empty() ? "~" + owner : "~" + owner + "/" + rel;
}

bool valid_account_name(std::string_view name) {
  // The leading-dot rule keeps "." and ".." from ever passing as the owner of a tilde path. The
  // size counts bytes, which here are all ASCII.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '@' || c == '-';
  });
}

bool valid_component(std::string_view name) {
  // The view is built with an explicit length of 3 so that the embedded NUL is one of the searched
  // characters; a plain literal would end before it.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<StoragePath, std::string> parse_storage_path(std::string_view raw,
                                                          std::string_view account) {
  // These whole-string checks run before the tilde split, so they also cover the owner part.
  if (raw.find('\0') != std::string_view::npos) return std::unexpected("path contains NUL");
  if (raw.find('\\') != std::string_view::npos) return std::unexpected("path contains a backslash");
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return std::unexpected("path contains a control character");
  if (!pelm::common::is_valid_utf8(raw)) return std::unexpected("path is not UTF-8");
  StoragePath out;
  if (!raw.empty() && raw.front() == '~') {
    auto slash = raw.find('/');
    // The owner is the text between "~" and the first slash, or everything after "~" when there is
    // no slash. "~/x" yields an empty owner, and valid_account_name refuses it.
    std::string_view owner = raw.substr(1, slash == std::string_view::npos ? raw.npos : slash - 1);
    if (!valid_account_name(owner)) return std::unexpected("bad owner in path");
    out.owner = owner;
    out.tilde = true;
    // Without a slash nothing is left, so "~alice" names that owner's root.
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash + 1);
  } else {
    if (!raw.empty() && raw.front() == '/') return std::unexpected("absolute paths are not accepted");
    out.owner = account;
  }
  while (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string_view rest = raw;
  bool first = true;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!valid_component(part)) return std::unexpected("bad path component");
    // The reserved name is refused only as the first component; further down it is an ordinary
    // name.
    if (first && part == proto::SKIP_NAME) return std::unexpected("reserved name in path");
    first = false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty()) return std::unexpected("bad path component");
  }
  // rel keeps the trimmed input text unchanged, because the loop only validates it.
  out.rel = raw;
  return out;
}

std::expected<std::string, std::string> percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more bytes. For "abc%2", i is 3 and i+2 is 5, which equals the size, so
    // it fails as truncated.
    if (i + 2 >= s.size()) return std::unexpected("truncated escape");
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected("bad escape");
    // The decoded byte is not checked: "%2e%2E" becomes "..", and NUL or "/" can appear too.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool is_same_or_below(std::string_view path, std::string_view prefix) {
  // The empty prefix is the storage root, and everything lies below it.
  if (prefix.empty()) return true;
  if (!path.starts_with(prefix)) return false;
  // The boundary check keeps "ab" from counting as below "a": after the shared prefix the next
  // byte must be "/".
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace tolma_server
