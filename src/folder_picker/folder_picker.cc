/*
 * Lets the user choose which top-level folders of the remote root stay synced, and stores the
 * unchosen ones as excluded folders. choose_folders_and_apply drives it. It logs in, lists the
 * root, filters the entries with candidate_paths and builds an AppleScript list with build_script,
 * in which every folder not already excluded is ticked. It then reads the answer back with
 * parse_choice and merges it with the old list in new_excluded. The configuration is saved only
 * when that result differs from the sorted old list and the user confirms.
 */
#include "folder_picker/folder_picker.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "config/config.h"
#include "obfuscate/obfuscate.h"
#include "sync/dialogs.h"

namespace pelm::folder_picker {
namespace {

using platform::commands::applescript_escape;

auto lg() { return log::get("pelm_drive::folder_picker"); }

PELM_SCRAMBLED(kTitle, 9, "Pelm Sync");
PELM_SCRAMBLED(kListTitle, 22, "Choose folders to sync");
PELM_SCRAMBLED(kPrompt, 118,
               "Select the folders to keep in sync on this computer. Folders you leave unselected are removed here "
               "and stay on server.");
PELM_SCRAMBLED(kNothingToChoose, 66, "No folders were found on the server to choose from. Nothing to do.");
PELM_SCRAMBLED(kConfirm, 197,
               "Your folder selection has changed. Pelm Drive will apply it and restart now. Folders you deselected "
               "are removed from this computer; they stay on the server and come back when you select them again.");

// Escapes and quotes each item and joins them with ", ", ready to sit inside AppleScript list
// braces: a and b give "a", "b". An empty vector gives an empty string, which makes an empty list.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", applescript_escape(items[i]));
  return out;
}

// Sorts, then drops adjacent duplicates, so two lists with the same entries compare equal whatever
// order they arrived in. Both the new excluded list and the old one it is compared with pass
// through here.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::ranges::sort(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

// Strips every leading and trailing slash: "/home/docs/" gives "home/docs", and "/" gives an empty
// root, meaning the account root.
std::string trimmed_root(std::string_view remote_root) {
  while (remote_root.starts_with('/')) remote_root.remove_prefix(1);
  while (remote_root.ends_with('/')) remote_root.remove_suffix(1);
  return std::string(remote_root);
}

std::vector<std::string> candidate_paths(std::string_view root, const std::vector<tolma::FileEntry>& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) {
    if (!e.is_dir || e.name.starts_with('~')) continue;
    // These extra skips apply only when the listed root is exactly "private", not to folders
    // deeper inside it.
    if (root == "private" && (e.name.starts_with("kelpo-") || e.name == "logs" || e.name == "index")) continue;
    // An empty root is the account root, so the bare name is already the full path.
    out.push_back(root.empty() ? e.name : fmt::format("{}/{}", root, e.name));
  }
  return out;
}

// The doubled braces become literal AppleScript list braces around quoted_list's output. Setting
// the text item delimiters to linefeed makes "theChoice as text" return one chosen item per line,
// the form parse_choice splits. A cancelled list answers false, which the script turns into
// kCancelled.
std::string build_script(const std::vector<std::string>& candidates, const std::vector<std::string>& preselected) {
  return fmt::format(
      "set AppleScript's text item delimiters to linefeed\n"
      "set theChoice to choose from list {{{}}} with title \"{}\" with prompt \"{}\" default items {{{}}} with "
      "multiple selections allowed and empty selection allowed\n"
      "if theChoice is false then\n return \"{}\"\n else\n return theChoice as text\n end if",
      quoted_list(candidates), applescript_escape(kListTitle.str()), applescript_escape(kPrompt.str()),
      quoted_list(preselected), kCancelled);
}

std::set<std::string> parse_choice(std::string_view answer) {
  std::set<std::string> chosen;
  while (!answer.empty()) {
    // find gives npos on a last line without a newline, and min caps it at the size. Example:
    // "a\r\nb" yields "a" with its \r removed, then "b".
    const auto end = std::min(answer.find('\n'), answer.size());
    std::string_view line = answer.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto t = common::trim(line); !t.empty()) chosen.emplace(t);
    // min keeps the advance within the view when no newline followed, which ends the loop. Blank
    // or whitespace-only lines were skipped by the trim check above.
    answer.remove_prefix(std::min(end + 1, answer.size()));
  }
  return chosen;
}

// Example: candidates a, b, c, chosen {a}, old excluded b and x/y give b, c, x/y. The old b is a
// candidate, so it counts only through the new choice; x/y is not a candidate and survives.
std::vector<std::string> new_excluded(const std::vector<std::string>& candidates, const std::set<std::string>& chosen,
                                      const std::vector<std::string>& old_excluded) {
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (!chosen.contains(c)) out.push_back(c);
  for (const auto& e : old_excluded)
    if (std::ranges::find(candidates, e) == candidates.end()) out.push_back(e);
  return sorted_unique(std::move(out));
}

bool choose_folders_and_apply(platform::commands::Runner& runner, const std::shared_ptr<Clock>& clock,
                              tolma::ClientOptions options) {
  const config::AppConfig cfg = config::AppConfig::load();
  // Without a stored user name there is nothing to log in with, so no dialog is shown at all.
  if (cfg.username.empty()) return false;
  auto client = tolma::TolmaClient::create(cfg.server_url, clock, options);
  if (auto r = client->login(cfg.username, cfg.password); !r) {
    lg()->warn("[Tray] folder choice: login failed: {}", r.error().message);
    return false;
  }
  const std::string root = trimmed_root(cfg.remote_root);
  auto listing = client->file_list(root);
  // The session is closed right after the listing, before any dialog opens. A failed listing
  // counts as empty and leads to the nothing-to-choose message.
  client->logout();
  const auto candidates = candidate_paths(root, listing ? *listing : std::vector<tolma::FileEntry>{});
  if (candidates.empty()) {
    (void)sync::show_yes_no_dialog(runner, kTitle.str(), kNothingToChoose.str());
    return false;
  }
  std::vector<std::string> preselected;
  for (const auto& c : candidates)
    if (std::ranges::find(cfg.excluded_folders, c) == cfg.excluded_folders.end()) preselected.push_back(c);

  const auto answer = platform::commands::run_script_stdin(runner, build_script(candidates, preselected));
  // A failed script run and a cancelled list both leave the configuration untouched.
  if (!answer || *answer == kCancelled) return false;
  const auto excluded = new_excluded(candidates, parse_choice(*answer), cfg.excluded_folders);
  // An unchanged selection returns false without the confirmation dialog.
  if (excluded == sorted_unique(cfg.excluded_folders)) return false;
  if (!sync::show_yes_no_dialog(runner, kTitle.str(), kConfirm.str())) return false;

  // The configuration is read again after the dialogs, and only excluded_folders is replaced. The
  // other settings are therefore written as they are on disk at this point, not as they were first
  // loaded.
  config::AppConfig fresh = config::AppConfig::load();
  fresh.excluded_folders = excluded;
  if (auto saved = fresh.save(); !saved) {
    lg()->warn("[Tray] folder choice could not be saved: {}", saved.error().message);
    return false;
  }
  lg()->info("[Tray] folder choice saved: {} excluded", excluded.size());
  return true;
}

}  // namespace pelm::folder_picker
