// Path mapping and name filters of the sync engine. Pure functions over the
// subscription list and the remote root; no I/O, callable from any thread.
//
// Server paths: the account's own items are relative to the account root
// ("a/b.txt"); other users' items are in tilde form ("~owner/path").
// Local relative paths are relative to the sync folder, "/"-separated.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelm::sync {

// A subscription as the engine sees it: the subscribed server path in tilde
// form, its local copy relative to the sync folder, whether the account may
// write to it and whether it is a single file.
struct SubscribedFolder {
  std::string remote;
  std::string local;
  bool read_only = false;
  bool is_file = false;
  bool operator==(const SubscribedFolder&) const = default;
};

// Name of the folder inside the sync folder that receives refused uploads.
inline constexpr std::string_view kNotUploaded = "not uploaded";

// Removes every leading and trailing "/".
std::string trim_slashes(std::string_view s);

// Replaces characters a file system may refuse (" * / : < > ? \ | and every
// code below 32) by "_", then drops trailing dots and Unicode white space.
// A name of dots only becomes empty.
std::string sanitize_dir_name(std::string_view name);

// True for names the sync keeps out: office owner and lock files, ".tmp"
// and ".TMP", desktop metadata, the program's own temporary files, and
// everything below "not uploaded".
bool is_temp(std::string_view path);

// True when a single name from the server may be joined to a local path:
// not empty, not "." or "..", no "/", "\" or NUL.
bool is_safe_name(std::string_view name);

// The part of a path before its last "/", or "" when it has none.
std::string_view parent_of(std::string_view path);
// The part of a path after its last "/", or the whole path.
std::string_view last_part(std::string_view path);

// True when `path` equals `prefix` or lies below it ("prefix/...").
bool is_at_or_below(std::string_view path, std::string_view prefix);

// Server path -> path relative to the sync folder (may be empty: the sync
// folder itself). The first subscription that equals or contains a tilde
// path wins; other paths are own files below `remote_root`.
std::string pelm_to_local_rel(std::string_view pelm_path, const std::vector<SubscribedFolder>& subs,
                              std::string_view remote_root);

// Path relative to the sync folder (backslashes allowed) -> server path.
std::string local_rel_to_pelm(std::string_view rel, const std::vector<SubscribedFolder>& subs,
                              std::string_view remote_root);

// True for local paths inside an owner folder of subscriptions but outside
// every subscribed folder: they exist only locally and are never synced.
bool is_virtual_or_unauthorized(std::string_view rel, const std::vector<SubscribedFolder>& subs);

// True when `s.remote` equals `pelm_path` or is a folder above it.
bool subscription_matches(const SubscribedFolder& s, std::string_view pelm_path);

// The owner of a tilde path: the text after the leading "~" characters up to
// the first "/".
std::string owner_of(std::string_view tilde_path);

}  // namespace pelm::sync
