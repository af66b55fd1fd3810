// Texts and pictures of the menu-bar entry that need no live component:
// sizes, shortened paths, lock lines, the icon with its state dot, and the
// Share submenu built from the sync folder's tree.
//
// Thread-safety: pure functions, except build_share_menu, which reads the
// file system and fills a menu (main thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "obfuscate/obfuscate.h"
#include "platform/status_item.h"

namespace pelm::tray {

PELM_SCRAMBLED(kNoLocksText, 20, "No files are locked.");
PELM_SCRAMBLED(kLocksCountText, 14, "file(s) locked");
PELM_SCRAMBLED(kHeldForText, 8, "timeout:");
PELM_SCRAMBLED(kLapsingNowText, 2, "0s");
PELM_SCRAMBLED(kYouElsewhereText, 18, "you (other device)");
PELM_SCRAMBLED(kUntilText, 6, "until ");

// "1023 B", "1 KB", "1.5 MB", "2.0 GB".
std::string fmt_size(std::uint64_t bytes);

// The last component of a path, cut to 37 characters and "…" when longer
// than 40 characters.
std::string short_path(const std::string& path);

// A lock held by another account, as the menu shows it.
struct OtherLock {
  std::string path;
  std::string owner;
  std::string expires;  // the server's expiry text
};

// The lock header followed by the lines of at most 20 locks held by this
// client (path, seconds left) and at most 20 held by others; `me` is this
// account's name.
std::vector<std::string> lock_labels(const std::vector<std::pair<std::string, std::int64_t>>& held,
                                     const std::vector<OtherLock>& others, const std::string& me);

// The logo with a dot of the given colour in its lower right corner.
platform::status::Rgba make_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Fills `menu` with the folders (as submenus) and files of `dir`, sorted,
// skipping hidden, temporary and system names. Each file item's id and
// full path go to `share_items`. A folder reached again through a symbolic
// link (a loop) is not entered twice.
void build_share_menu(const std::filesystem::path& dir, platform::status::Menu& menu,
                      std::vector<std::pair<std::string, std::string>>& share_items);

}  // namespace pelm::tray
