/*
 * Implements the pure path helpers: trimming, name sanitising and filtering, splitting at the last
 * slash, and mapping between server paths and paths relative to the sync folder. Mapping walks the
 * subscription list in order, and the first folder that equals or contains the path wins; paths no
 * subscription takes fall back to the remote root. is_at_or_below underlies the matching, so a
 * prefix counts only at a slash boundary.
 */
#include "sync/paths.h"

#include <cstdint>

#include "common/fs.h"

namespace pelm::sync {

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence that ends at `end` (exclusive); returns its
// code point and start. An invalid sequence yields its last byte alone.
std::pair<std::uint32_t, std::size_t> last_code_point(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  const auto lead = static_cast<unsigned char>(s[start]);
  const std::size_t len = end - start;
  std::uint32_t cp = 0;
  if (len == 1 && lead < 0x80) return {lead, start};
  // The lead byte must announce exactly the length found. On a mismatch, such as a stray
  // continuation byte, the result is U+FFFD at end - 1, so the caller steps back a single byte.
  if (len == 2 && (lead & 0xe0) == 0xc0) cp = lead & 0x1f;
  else if (len == 3 && (lead & 0xf0) == 0xe0) cp = lead & 0x0f;
  else if (len == 4 && (lead & 0xf8) == 0xf0) cp = lead & 0x07;
  else return {0xfffd, end - 1};
  for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
  return {cp, start};
}

}  // namespace

std::string sanitize_dir_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Only ASCII bytes are tested, so the bytes of multi-byte UTF-8 letters pass through
    // unchanged.
    const bool bad = c < 32 || ch == '"' || ch == '*' || ch == '/' || ch == ':' || ch == '<' || ch == '>' ||
                     ch == '?' || ch == '\\' || ch == '|';
    out.push_back(bad ? '_' : ch);
  }
  // Trims whole code points from the end. For example, "x" followed by U+3000 and "." loses the
  // dot, then the three-byte space, leaving "x". Leading spaces stay.
  std::size_t end = out.size();
  while (end > 0) {
    const auto [cp, start] = last_code_point(out, end);
    if (cp != '.' && !is_unicode_space(cp)) break;
    end = start;
  }
  out.resize(end);
  return out;
}

bool is_temp(std::string_view path) {
  const std::string_view name = last_part(path);
  if (name.starts_with('~')) return true;
  if (name.size() >= 7 && name.starts_with(".~lock.")) return true;
  if (name.size() >= 4 && (name.ends_with(".tmp") || name.ends_with(".TMP"))) return true;
  if (name == "desktop.ini" || name == "Thumbs.db" || name == ".DS_Store") return true;
  // The program's own partial downloads and atomic writes.
  if (name.starts_with(common::kTempPrefix)) return true;
  // Only a first component that is exactly "not uploaded", followed by either separator, is
  // filtered. The bare folder name is not.
  if (path.size() >= kNotUploaded.size() + 1 && path.starts_with(kNotUploaded)) {
    const char sep = path[kNotUploaded.size()];
    if (sep == '/' || sep == '\\') return true;
  }
  return false;
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the character set; a plain literal would end at it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view last_part(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_at_or_below(std::string_view path, std::string_view prefix) {
  // Requiring "/" right after the prefix keeps "ab" from matching "a". An empty prefix matches
  // only an empty path or one that starts with "/".
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

bool subscription_matches(const SubscribedFolder& s, std::string_view pelm_path) {
  return is_at_or_below(pelm_path, s.remote);
}

std::string pelm_to_local_rel(std::string_view p, const std::vector<SubscribedFolder>& subs,
                              std::string_view remote_root) {
  // Subscriptions are consulted only for tilde paths; any other path goes straight to the
  // remote-root rule.
  if (p.starts_with('~')) {
    for (const auto& s : subs) {
      if (p == s.remote) return s.local;
      // The subscription's remote prefix and its slash are replaced by the subscription's local
      // folder.
      if (is_at_or_below(p, s.remote)) return s.local + "/" + std::string(p.substr(s.remote.size() + 1));
    }
  }
  // With a root set, the root itself maps to the sync folder (empty), paths below it lose the root
  // and its slash, and anything else is returned unchanged.
  if (remote_root.empty()) return std::string(p);
  if (p == remote_root) return {};
  if (is_at_or_below(p, remote_root)) return std::string(p.substr(remote_root.size() + 1));
  return std::string(p);
}

std::string local_rel_to_pelm(std::string_view rel_in, const std::vector<SubscribedFolder>& subs,
                              std::string_view remote_root) {
  std::string rel(rel_in);
  // Backslashes become slashes first, so Windows-style relative paths match the subscriptions'
  // local folders.
  for (auto& c : rel)
    if (c == '\\') c = '/';
  for (const auto& s : subs) {
    if (rel == s.local) return s.remote;
    if (is_at_or_below(rel, s.local)) return s.remote + "/" + rel.substr(s.local.size() + 1);
  }
  // A path in no subscription's local folder is an own file, prefixed with the root and a slash
  // when a root is set.
  if (remote_root.empty()) return rel;
  return std::string(remote_root) + "/" + rel;
}

bool is_virtual_or_unauthorized(std::string_view rel, const std::vector<SubscribedFolder>& subs) {
  // Only the first component decides ownership. A subscription local "x/Files" makes "x" an owner
  // folder; "x/Other" is then virtual, while "x/Files/a" is not.
  const std::string_view first = rel.substr(0, rel.find('/'));
  if (first.empty()) return false;
  bool owner_folder = false;
  for (const auto& s : subs) {
    if (std::string_view(s.local).substr(0, s.local.find('/')) == first) owner_folder = true;
  }
  if (!owner_folder) return false;
  for (const auto& s : subs)
    if (is_at_or_below(rel, s.local)) return false;
  return true;
}

// Strips every leading tilde, so "~~x/y" yields "x"; a path without a slash is returned whole.
std::string owner_of(std::string_view p) {
  while (p.starts_with('~')) p.remove_prefix(1);
  return std::string(p.substr(0, p.find('/')));
}

}  // namespace pelm::sync
