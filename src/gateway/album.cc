// Photo album links: a JSON record in "private/kelpo-albums" naming the
// folder's images, protected by its own random link password. The images
// themselves stay where they are.
#include <algorithm>
#include <array>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "tolma/protocol.h"

namespace pelm::gateway {
namespace {

using json = nlohmann::json;

// kAlbumsFolder must stay kAlbumsParent and kAlbumsName joined by "/". The existence check looks
// for kAlbumsName inside kAlbumsParent, while creation and the record paths use the full path.
constexpr std::string_view kAlbumsParent = "private";
constexpr std::string_view kAlbumsName = "kelpo-albums";
constexpr std::string_view kAlbumsFolder = "private/kelpo-albums";
constexpr std::array<std::string_view, 9> kImageExtensions = {"jpg",  "jpeg", "png",  "gif", "webp",
                                                              "heic", "heif", "avif", "svg"};

// Looks only at the last path component and the text after its last dot, lower-cased.
// "Trip/IMG.JPG" counts, "notes.jpg.txt" does not, and a name without a dot never does.
bool is_image(const tolma::FileEntry& e) {
  if (e.is_dir) return false;
  std::string_view name = e.name;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kImageExtensions, ext) != kImageExtensions.end();
}

// "2026-12-15T11:15:13.123Z"
std::string rfc3339_utc_ms(Clock::WallTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Splits milliseconds into whole seconds and a fraction, rounding the seconds down for times
  // before the epoch. -1500 ms gives secs -2 and frac 500, which is 1.5 s before it; 1234 ms gives
  // 1 and 234.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const long frac = static_cast<long>(((ms % 1000) + 1000) % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, frac);
}

std::string lower_ascii(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Writes the most significant digit first, using 0-9 then a-z: 71 = 1*36 + 35 gives "1z". Zero
// needs its own case because the loop would leave the string empty.
std::string to_base36(std::uint64_t value) {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value == 0) return "0";
  std::string out;
  for (; value != 0; value /= 36) out.insert(out.begin(), kDigits[value % 36]);
  return out;
}

// Only a folder outside "~" paths qualifies, and it needs at least one image among its direct
// entries. The record lists those images and gets a fresh 12-character key as its access password.
// The returned link carries the organizer, the id and that key.
LinkResult create_album(tolma::TolmaClient& client, std::string_view path, bool is_folder, std::string_view prefix,
                        Clock& clock) {
  if (!is_folder) return std::unexpected("Photo albums are created from a folder.");
  if (path.starts_with('~')) return std::unexpected("Photo albums can only be created from your own folders.");

  auto listing = client.file_list(path);
  if (!listing) return std::unexpected(listing.error().message);
  json images = json::array();
  for (const auto& e : *listing)
    if (is_image(e)) images.push_back(json{{"name", e.name}});
  if (images.empty()) return std::unexpected("This folder contains no images.");

  // Only an error whose message contains ERR_NOT_FOUND is tolerated. It leaves the entry list
  // empty, so the albums folder is created below.
  auto parent = client.file_list(kAlbumsParent);
  std::vector<tolma::FileEntry> parent_entries;
  if (parent) {
    parent_entries = std::move(*parent);
  } else if (parent.error().message.find(tolma::proto::ERR_NOT_FOUND.str()) == std::string::npos) {
    // A missing "private" folder is made together with the albums folder.
    return std::unexpected(parent.error().message);
  }
  const bool has_folder = std::ranges::any_of(
      parent_entries, [](const tolma::FileEntry& e) { return e.is_dir && e.name == kAlbumsName; });
  if (!has_folder) {
    if (auto st = client.dir_create(kAlbumsFolder); !st) return std::unexpected(st.error().message);
  }

  const std::string organizer = client.canonical_username();
  const std::string real_name = client.real_name();
  const auto now = clock.wall_now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The id is "album-", then the creation time in base-36 milliseconds, then six random characters
  // lower-cased. A time at or before the epoch is written as 0.
  const std::string id =
      fmt::format("album-{}-{}", to_base36(ms > 0 ? static_cast<std::uint64_t>(ms) : 0), lower_ascii(random_key(6)));
  const std::string key = random_key(12);
  std::string folder_path(path);
  // Leading slashes are dropped from the stored folder path. The title is the text after the last
  // slash, or the whole path when there is none.
  folder_path.erase(0, folder_path.find_first_not_of('/'));
  const std::string_view title = std::string_view(path).substr(path.rfind('/') == std::string_view::npos
                                                                   ? 0
                                                                   : path.rfind('/') + 1);
  // nlohmann's default object keeps its members in byte order of the keys.
  const json record = {
      {"accessPwd", key},
      {"created", rfc3339_utc_ms(now)},
      {"description", ""},
      {"folderPath", folder_path},
      {"id", id},
      {"images", images},
      {"notes", json::array()},
      {"organizer", organizer},
      {"organizerName", real_name.empty() ? organizer.substr(0, organizer.find('@')) : real_name},
      {"ratings", json::array()},
      {"status", "open"},
      {"title", std::string(title)},
  };
  const std::string file = fmt::format("{}/{}.json", kAlbumsFolder, id);
  if (auto st = client.file_write(file, record.dump()); !st) return std::unexpected(st.error().message);
  // The same key becomes the record file's access password and the pwd part of the returned link.
  if (auto st = client.set_access_pwd(file, key); !st) return std::unexpected(st.error().message);
  return fmt::format("{}album/~{}/{}/pwd/{}/", prefix, organizer, id, key);
}

}  // namespace pelm::gateway
