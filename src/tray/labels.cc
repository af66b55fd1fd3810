/*
 * Produces the texts and images of the tray menu: byte counts in B, KB, MB or GB, file names cut
 * to 40 code points, the lines of the lock submenu, a status icon that puts a coloured dot on the
 * logo, and a share submenu that mirrors a local folder. The share submenu is built depth-first
 * with folders before files, and each file's menu id is paired with its full local path in
 * share_items.
 */
#include "tray/labels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "tray/logo.h"

namespace pelm::tray {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLockLineLimit = 20;

// Byte offsets of the code points of a UTF-8 text.
std::vector<std::size_t> char_starts(const std::string& s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  return starts;
}

// A two-byte field of an expiry text read as an unsigned number ("+" allowed).
bool is_number(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  return ec == std::errc() && end == field.data() + field.size();
}

bool is_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "until 14:30" for an expiry written like 20240115T143000, else the text.
std::string expiry_label(const std::string& expires) {
  // At least 13 bytes are needed to reach the minutes at offsets 11 and 12, with the hours at 9
  // and 10; shorter or non-numeric texts are returned unchanged. A field such as "+5" passes the
  // number check.
  if (expires.size() >= 13) {
    const std::string_view hh = std::string_view(expires).substr(9, 2);
    const std::string_view mm = std::string_view(expires).substr(11, 2);
    if (is_ascii(hh) && is_ascii(mm) && is_number(hh) && is_number(mm))
      return fmt::format("{}{}{}", kUntilText.str(), hh, fmt::format(":{}", mm));
  }
  return expires;
}

std::string time_left(std::int64_t seconds) {
  if (seconds <= 0) return kLapsingNowText.str();
  if (seconds < 60) return fmt::format("{}s", seconds);
  // 125 gives "2m 5s"; seconds are not zero-padded.
  return fmt::format("{}m {}s", seconds / 60, seconds % 60);
}

bool skipped_in_share_menu(const std::string& name) {
  return name.starts_with('.') || name.starts_with('~') || name == "not uploaded" || name == "Thumbs.db" ||
         name == "desktop.ini";
}

void fill_share_menu(const fs::path& dir, platform::status::Menu& menu,
                     std::vector<std::pair<std::string, std::string>>& share_items,
                     std::vector<fs::path>& ancestors) {
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  // Comparing canonical paths with the current chain stops recursion through a link back to an
  // ancestor; a folder that cannot be resolved is left empty.
  if (ec || std::ranges::find(ancestors, real) != ancestors.end()) return;
  ancestors.push_back(real);

  std::vector<std::string> dirs, files;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (skipped_in_share_menu(name)) continue;
    std::error_code type_ec;
    const auto status = it->status(type_ec);  // follows links, like a listing of kinds
    if (type_ec) continue;
    if (fs::is_directory(status))
      dirs.push_back(name);
    else if (fs::is_regular_file(status))
      files.push_back(name);
  }
  // Folders come first and then files, each in byte order of their names, so upper-case names sort
  // before lower-case ones.
  std::ranges::sort(dirs);
  std::ranges::sort(files);
  for (const auto& name : dirs) {
    auto sub = menu.append_submenu(fmt::format("📁 {}", name), true);
    fill_share_menu(dir / name, *sub, share_items, ancestors);
  }
  for (const auto& name : files) {
    const std::string id = menu.append(fmt::format("🔗 {}", name), true);
    share_items.emplace_back(id, (dir / name).string());
  }
  // Popping after the children lets one folder reached along two separate branches appear in both;
  // only a cycle on the current chain is cut.
  ancestors.pop_back();
}

}  // namespace

std::string fmt_size(std::uint64_t n) {
  const double v = static_cast<double>(n);
  if (n < 1024) return fmt::format("{} B", n);
  // No decimals are shown for KB, so 1500 prints "1 KB" and 1048575 prints "1024 KB".
  if (n < 1048576) return fmt::format("{:.0f} KB", v / 1024.0);
  if (n < 1073741824) return fmt::format("{:.1f} MB", v / 1048576.0);
  return fmt::format("{:.1f} GB", v / 1073741824.0);
}

std::string short_path(const std::string& path) {
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const auto starts = char_starts(name);
  // A longer name keeps its first 37 code points plus "…", so a 41-code-point name shows 38.
  if (starts.size() <= 40) return name;
  return fmt::format("{}…", name.substr(0, starts[37]));
}

std::vector<std::string> lock_labels(const std::vector<std::pair<std::string, std::int64_t>>& held,
                                     const std::vector<OtherLock>& others_all, const std::string& me) {
  std::set<std::string> held_paths;
  for (const auto& [path, left] : held) held_paths.insert(path);
  std::vector<const OtherLock*> others;
  for (const auto& o : others_all)
    if (!held_paths.contains(o.path)) others.push_back(&o);

  std::vector<std::string> labels;
  const std::size_t total = held.size() + others.size();
  // The header counts every lock, but at most kLockLineLimit lines of each kind follow, held ones
  // first; 25 held and 3 others give a count of 28 but 23 lines.
  labels.push_back(total > 0 ? fmt::format("🔒 {} {}", total, kLocksCountText.str()) : kNoLocksText.str());
  for (std::size_t i = 0; i < std::min(held.size(), kLockLineLimit); ++i)
    labels.push_back(
        fmt::format("  ✏ {} — {} {}", short_path(held[i].first), kHeldForText.str(), time_left(held[i].second)));
  for (std::size_t i = 0; i < std::min(others.size(), kLockLineLimit); ++i) {
    const OtherLock& o = *others[i];
    const std::string holder = o.owner == me ? kYouElsewhereText.str() : o.owner;
    labels.push_back(fmt::format("  🔒 {} — {} ({})", short_path(o.path), holder, expiry_label(o.expires)));
  }
  return labels;
}

platform::status::Rgba make_icon(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  platform::status::Rgba px(kLogo.begin(), kLogo.end());
  for (int y = 0; y < platform::status::kIconSize; ++y) {
    for (int x = 0; x < platform::status::kIconSize; ++x) {
      // The dot is centred on pixel (24, 24). Within distance 5 it takes the given colour at full
      // opacity, between 5 and 6 it becomes opaque white, and elsewhere the logo stays.
      const float dx = static_cast<float>(x - 24), dy = static_cast<float>(y - 24);
      const float d = std::sqrt(dx * dx + dy * dy);
      const std::size_t i = static_cast<std::size_t>(y * platform::status::kIconSize + x) * 4;
      if (d <= 5.0f) {
        px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
      } else if (d <= 6.0f) {
        px[i] = px[i + 1] = px[i + 2] = px[i + 3] = 255;
      }
    }
  }
  return px;
}

void build_share_menu(const fs::path& dir, platform::status::Menu& menu,
                      std::vector<std::pair<std::string, std::string>>& share_items) {
  std::vector<fs::path> ancestors;
  fill_share_menu(dir, menu, share_items, ancestors);
}

}  // namespace pelm::tray
