/*
 * Filters the folder watcher's batches and turns them into engine calls. Paths are reduced to
 * UTF-8 paths relative to the sync folder, and temporary or system names are dropped. The engine
 * is told of deletions, modifications and creations, and one quick_sync is started per batch that
 * produced any of these. Office owner files take a separate path: their document is found among
 * the folder's entries, then locked while the owner file exists or released once it is gone.
 * Pushes, locks and releases run through the injected spawn function, so the watcher thread never
 * waits on the network.
 */
#include "main/watcher_handler.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/fatal.h"
#include "common/log.h"
#include "common/utf8.h"
#include "sync/dialogs.h"

namespace pelm::main {
namespace fs = std::filesystem;

namespace {

auto lg() { return log::get("pelm_drive::watcher"); }

// `path` relative to `root` by components; nothing when it is not inside.
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  fs::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return rel;
}

std::string last_component(std::string_view r) {
  // Both separators count, so "a\\b/~x" gives "~x"; a name without separator is returned whole.
  const auto cut = r.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? r : r.substr(cut + 1));
}

}  // namespace

// Matching is case-sensitive except for the two spellings of ".tmp", so "plan.Tmp" and "thumbs.db"
// are kept.
bool ignored_name(std::string_view name) {
  return name.starts_with("~") || name.starts_with(".~lock.") || name.ends_with(".tmp") || name.ends_with(".TMP") ||
         name == "Thumbs.db" || name == ".DS_Store" || name == "desktop.ini";
}

std::string owner_file_document(const std::string& owner, const std::vector<std::string>& siblings) {
  // Callers pass names of at least two characters; substr(2) throws for shorter ones.
  const std::string_view tail = std::string_view(owner).substr(2);
  for (const auto& e : siblings) {
    // The owner file itself, other owner files and lock files are never candidates.
    if (e == owner || e.starts_with("~$") || (e.size() > 6 && e.starts_with(".~lock."))) continue;
    // The first two characters were replaced, or "~$" was put in front.
    if (e.size() == owner.size() && std::string_view(e).substr(2) == tail) return e;
    // Example: owner "~$Report.docx" has tail "Report.docx", so the sibling "Report.docx" matches
    // here. For "~$port.docx" the sibling "Report.docx" matches the size test above. The first
    // match in listing order wins.
    if (e.size() == owner.size() - 2 && e == tail) return e;
  }
  // With no match the owner name minus its first two characters is taken as the document.
  return std::string(tail);
}

void spawn_detached(std::function<void()> task) {
  try {
    std::thread([task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        log::get("pelm_drive")->error("task failed: {}", e.what());
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

WatcherHandler::WatcherHandler(fs::path sync_folder, std::shared_ptr<sync::SyncEngine> engine,
                               std::shared_ptr<state::SyncState> state,
                               std::shared_ptr<platform::commands::Runner> commands, Spawn spawn)
    : sync_folder_(std::move(sync_folder)), engine_(std::move(engine)), state_(std::move(state)),
      commands_(std::move(commands)), spawn_(std::move(spawn)) {}

void WatcherHandler::handle(const std::expected<platform::watcher::Batch, platform::watcher::WatchError>& batch) {
  // Failed batches are dropped without a log.
  if (!batch) return;
  // Lost events may hide changes and deletions the paths below do not show:
  // the engine looks at the whole folder itself.
  if (batch->events_lost) engine_->request_scan();
  // The pause check comes after the scan request, so lost events still lead to a full scan while
  // the engine writes files.
  if (engine_->pause_watcher()->load()) return;  // the engine itself is changing local files

  bool handled = false;
  for (const fs::path& path : batch->paths) {
    const auto rel = relative_inside(path, sync_folder_);
    if (!rel) continue;
    const std::string r = common::to_valid_utf8(rel->string());
    // The sync folder itself gives an empty relative path and is skipped.
    if (r.empty()) continue;
    const std::string name = common::to_valid_utf8(rel->filename().string());
    // Owner files are handled before the name filter, which would otherwise drop them for their
    // leading "~".
    if (name.size() >= 2 && name.starts_with("~$")) {
      owner_file(path, r, name);
      continue;
    }
    // Nothing inside the refused-uploads folder reaches the engine.
    if (ignored_name(last_component(r)) || r.starts_with("not uploaded")) continue;

    std::error_code ec;
    // symlink_status judges a link by itself, so a dangling link still exists and is not reported
    // as deleted; any status error counts as a deletion.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
      engine_->on_local_deleted(r);
      handled = true;
    } else if (fs::is_directory(status)) {
      // Folders are not reported; their files are.
    } else if (state_->get(engine_->local_rel_to_pelm(r))) {
      engine_->on_local_modified(r);
      handled = true;
    } else {
      engine_->on_local_created(r);
      handled = true;
    }
  }
  // At most one push per batch, however many paths it held; the task keeps its own share of the
  // engine.
  if (handled) spawn_([engine = engine_] { engine->quick_sync(); });
}

void WatcherHandler::owner_file(const fs::path& path, const std::string& rel, const std::string& name) {
  std::vector<std::string> siblings;
  std::error_code ec;
  // A listing error leaves fewer siblings, and the lookup then falls back to the name without its
  // first two characters.
  for (auto it = fs::directory_iterator(path.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    siblings.push_back(common::to_valid_utf8(it->path().filename().string()));
  const std::string document = owner_file_document(name, siblings);

  std::string r = rel;
  // Backslashes become slashes so the folder part can be cut at the last '/'; a file at the top
  // level maps to the bare document name.
  std::ranges::replace(r, '\\', '/');
  const auto slash = r.rfind('/');
  const std::string doc_rel =
      slash != std::string::npos && slash > 0 ? r.substr(0, slash) + "/" + document : document;
  const std::string pelm_path = engine_->local_rel_to_pelm(doc_rel);

  std::error_code exists_ec;
  // The owner file's presence decides the action: present means lock, missing (or a status error)
  // means release.
  if (fs::exists(fs::symlink_status(path, exists_ec)))
    spawn_([engine = engine_, commands = commands_, spawn = spawn_, pelm_path] {
      lock_document(*engine, commands, spawn, pelm_path);
    });
  else
    spawn_([engine = engine_, pelm_path] { release_document(*engine, pelm_path); });
}

void WatcherHandler::lock_document(sync::SyncEngine& engine, const std::shared_ptr<platform::commands::Runner>& commands,
                                   const Spawn& spawn, const std::string& pelm_path) {
  auto locked = engine.try_lock_file(pelm_path);
  if (locked) {
    lg()->info("[Watcher] Locked {}", pelm_path);
    return;
  }
  // A lock held by someone else gets a conflict popup on a thread of its own; any other failure is
  // only logged.
  if (const auto* holder = locked.error().holder()) {
    lg()->warn("[Watcher] {} is locked by {}", pelm_path, holder->owner);
    spawn([commands, pelm_path, owner = holder->owner] {
      sync::show_lock_conflict_popup(*commands, pelm_path, owner);
    });
    return;
  }
  lg()->warn("[Watcher] Could not lock {}: {}", pelm_path, locked.error().display());
}

void WatcherHandler::release_document(sync::SyncEngine& engine, const std::string& pelm_path) {
  engine.release_file_lock(pelm_path);
  lg()->info("[Watcher] Released {}", pelm_path);
}

}  // namespace pelm::main
