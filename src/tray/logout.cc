#include "tray/logout.h"

#include <fmt/format.h>

#include "common/log.h"
#include "sync/dialogs.h"

namespace pelm::tray::logout {
namespace fs = std::filesystem;

namespace {

auto lg() { return log::get("pelm_drive::tray"); }

// True when the server holds exactly what this file holds, as far as the
// store knows: a synced row of the same size.
bool safely_on_server(const Parts& parts, const fs::path& file, const std::string& rel) {
  if (!parts.engine || !parts.state) return false;
  if (rel.starts_with(std::string(sync::kNotUploaded) + "/")) return false;
  const auto row = parts.state->get(parts.engine->local_rel_to_pelm(rel));
  if (!row || row->is_dir || row->state != state::kSynced) return false;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return !ec && static_cast<std::int64_t>(size) == row->size;
}

// Removes what is safely on the server below `dir`; true when `dir` ended
// up empty (and may go too).
bool remove_synced(const Parts& parts, const fs::path& dir, std::size_t& kept) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(*it);
  bool empty = !ec;
  for (const auto& e : entries) {
    std::error_code type_ec;
    const bool is_dir = e.is_directory(type_ec) && !e.is_symlink(type_ec);
    bool gone = false;
    if (is_dir) {
      gone = remove_synced(parts, e.path(), kept) && fs::remove(e.path(), type_ec);
    } else {
      const std::string rel = fs::relative(e.path(), parts.sync_folder, type_ec).generic_string();
      if (safely_on_server(parts, e.path(), rel)) {
        gone = fs::remove(e.path(), type_ec);
      } else if (e.is_regular_file(type_ec)) {
        ++kept;
      } else {
        gone = fs::remove(e.path(), type_ec);  // links and other entries carry no content of their own
      }
    }
    if (!gone) empty = false;
  }
  return empty;
}

}  // namespace

std::size_t run(const Parts& parts) {
  if (parts.engine) {
    const auto pushed = parts.engine->push_local();
    lg()->info("[Tray] Log out: pushed {} change(s) first", pushed);
  }
  std::size_t kept = 0;
  remove_synced(parts, parts.sync_folder, kept);
  if (!parts.app_data_dir.empty()) {
    std::error_code ec;
    fs::remove_all(parts.app_data_dir, ec);
  }
  if (kept > 0) {
    const std::string message = fmt::format("Logged out. {} file(s) not on the server were kept in {}", kept,
                                            parts.sync_folder.string());
    lg()->warn("[Tray] {}", message);
    if (parts.commands) sync::notify_user(*parts.commands, message);
  }
  return kept;
}

}  // namespace pelm::tray::logout
