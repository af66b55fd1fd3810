// Storage paths as requests name them, checked and split before anything
// touches the disk. A path is either the account's own ("Documents/a.txt",
// "" for the root) or another account's in tilde form ("~alice/Shared/a.txt").
// Every component is checked: no "..", ".", empty component, NUL or other
// control character, backslash, leading "/", invalid UTF-8 or the reserved
// staging name, so a resolved path can never leave
// the owner's storage.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolma_server {

struct StoragePath {
  std::string owner;  // account whose storage holds the item
  std::string rel;    // "/"-separated path inside it; "" is the root
  bool tilde = false; // the request named it in tilde form

  bool is_root() const { return rel.empty(); }
  // The last component ("" for the root).
  std::string name() const;
  // The parent path inside the same storage ("" for top-level items).
  std::string parent() const;
  // The path as the given account would write it: plain for the owner,
  // tilde form for everyone else.
  std::string display_for(std::string_view account) const;
};

// Account names: letters, digits, ".", "_", "@", "-"; not starting with ".";
// at most 64 bytes.
bool valid_account_name(std::string_view name);

// One path component: not empty, not "." or "..", no "/", "\", NUL.
bool valid_component(std::string_view name);

// Splits and checks a request path for the given session account. The error
// is a text for the error reply.
std::expected<StoragePath, std::string> parse_storage_path(std::string_view raw,
                                                          std::string_view account);

// Decodes %XX escapes ("+" stays "+"). Fails on a truncated or non-hex escape.
std::expected<std::string, std::string> percent_decode(std::string_view s);

// True when `path` equals `prefix` or lies below it ("a/b" is below "a").
bool is_same_or_below(std::string_view path, std::string_view prefix);

}  // namespace tolma_server
