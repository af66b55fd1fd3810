/*
 * Produces gateway links for synced items and shows the outcome in macOS dialogs. local_to_pelm
 * maps a local path below the sync folder to a relative path, and resolve_rel turns that into a
 * server path through the file subscriptions. run then builds the link for a Kind. It makes sure
 * the item has a link password, sets any attribute the kind needs, and joins the prefix, the
 * kind's route, gw_path and the key. report copies a successful link to the clipboard and shows
 * it, while mac_menu, share_from_tray and handle_cli are the entry points that chain these steps.
 */
#include "gateway/gateway.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/fatal.h"
#include "common/log.h"
#include "config/config.h"
#include "obfuscate/obfuscate.h"
#include "platform/desktop.h"
#include "sharing/sharing.h"
#include "sync/paths.h"
#include "tolma/http.h"
#include "tolma/protocol.h"
#include "tolma/text.h"

namespace pelm::gateway {
namespace {

using platform::commands::applescript_escape;

auto lg() { return log::get("pelm_drive::gateway"); }

PELM_SCRAMBLED(kOwnFilesFolder, 5, "Files");

// The 62 letters and digits random_key draws from; its size also sets the rejection limit there.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Compared with extension_of's lower-cased result, so every entry here must be lower case.
constexpr std::array<std::string_view, 9> kOfficeExtensions = {"docx", "xlsx", "pptx", "odt", "ods",
                                                               "odp",  "doc",  "xls",  "ppt"};
constexpr std::string_view kTitle = "Pelm Drive";

std::string slashes_forward(std::string_view s) {
  std::string out(s);
  std::ranges::replace(out, '\\', '/');
  return out;
}

// A path without "/" is its own last component; a trailing slash gives an empty one.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ASCII only: bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text after the last "." of the path's last component, in lower case.
std::optional<std::string> extension_of(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return lower(name.substr(dot + 1));
}

// Empty segments from leading, doubled or trailing slashes are dropped: "/a//b/" gives "a" and
// "b".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto seg = path.substr(0, slash);
    if (!seg.empty()) out.push_back(seg);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The remainder of `path` below `root` ("" for the root itself), or nothing
// when the path lies outside it. Both use "/"; `root` has no trailing "/".
std::optional<std::string_view> below(std::string_view path, std::string_view root) {
  // For root "/Users/x/Pelm", "/Users/x/Pelm/a" gives "/a" and the root itself gives "".
  // "/Users/x/Pelmo" gives nothing, because its rest does not begin with "/".
  if (!path.starts_with(root)) return std::nullopt;
  const std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// Turns decomposed characters into composed ones, so e followed by a combining accent becomes é.
// utf8proc returns a malloc'd buffer, which is freed after copying.
std::string nfc(std::string_view text) {
  const std::string in(text);
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (!out) return in;  // not valid UTF-8: left as it is
  std::string result(reinterpret_cast<char*>(out));
  std::free(out);
  return result;
}

std::string error_text(const IoError& e) { return e.message; }

bool is_office_document(std::string_view path) {
  const auto ext = extension_of(path);
  return ext && std::ranges::find(kOfficeExtensions, *ext) != kOfficeExtensions.end();
}

// Reuses or creates the folder's key, then marks the folder with the upload attribute. It also
// writes the marker file unless the listing already shows it. Each failing step returns its error,
// and the steps before it are not undone.
LinkResult upload_link(tolma::TolmaClient& client, std::string_view path, const std::string& prefix) {
  auto key = ensure_key(client, path);
  if (!key) return key;
  if (auto st = client.set_custom_attr(path, tolma::proto::UPLOAD_LINK_ATTR.str(), "1"); !st)
    return std::unexpected(error_text(st.error()));
  auto listing = client.file_list(path);
  if (!listing) return std::unexpected(error_text(listing.error()));
  const std::string marker = tolma::proto::UPLOAD_MARKER_NAME.str();
  const bool has_marker = std::ranges::any_of(*listing, [&](const tolma::FileEntry& e) { return e.name == marker; });
  if (!has_marker) {
    // The explicit length 1 keeps the single NUL byte as the file's content; a view built from the
    // literal alone would be empty.
    if (auto st = client.file_write(fmt::format("{}/{}", path, marker), std::string_view("\0", 1)); !st)
      return std::unexpected(error_text(st.error()));
  }
  return fmt::format("{}upload/{}/pwd/{}/", prefix, gw_path(client, path), *key);
}

// The link with its key replaced by "***": the key is the item's link
// password and does not belong in the log.
std::string without_key(std::string_view link) {
  constexpr std::string_view kMark = "/pwd/";
  const auto at = link.find(kMark);
  if (at == std::string_view::npos) return std::string(link);
  const auto from = at + kMark.size();
  const auto end = link.find('/', from);
  return fmt::format("{}***{}", link.substr(0, from), end == std::string_view::npos ? "" : link.substr(end));
}

}  // namespace

// --- kinds ------------------------------------------------------------------

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::View: return "view";
    case Kind::Edit: return "edit";
    case Kind::Pdf: return "pdf";
    case Kind::Upload: return "upload";
    case Kind::Album: return "album";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::string_view kind_label(Kind kind) {
  switch (kind) {
    case Kind::View: return "Copy view link";
    case Kind::Edit: return "Copy Collabora edit link";
    case Kind::Pdf: return "Copy PDF link";
    case Kind::Upload: return "Copy upload link (drop zone)";
    case Kind::Album: return "Create photo album link";
  }
  return "?";
}

// Inverse of kind_name over kAllKinds. An unknown name gives nothing, and handle_cli then returns
// without a dialog.
std::optional<Kind> kind_from_name(std::string_view name) {
  for (Kind k : kAllKinds)
    if (kind_name(k) == name) return k;
  return std::nullopt;
}

// Folders get the view, upload and album kinds, and files get view, edit and PDF. mac_menu lists
// them in this order.
std::vector<Kind> kinds_for(bool is_folder) {
  if (is_folder) return {Kind::View, Kind::Upload, Kind::Album};
  return {Kind::View, Kind::Edit, Kind::Pdf};
}

// --- paths ------------------------------------------------------------------

std::optional<std::pair<std::string, bool>> local_to_pelm(std::string_view local_path, std::string_view sync_folder) {
  // Backslashes become slashes on both sides, and trailing slashes leave the root so below can
  // match. The sync folder itself maps to nothing. is_directory is asked with an error code, so a
  // missing or unreadable path counts as a file instead of throwing.
  const std::string path = slashes_forward(local_path);
  std::string root = slashes_forward(sync_folder);
  while (!root.empty() && root.back() == '/') root.pop_back();
  const auto rest = below(path, root);
  if (!rest) return std::nullopt;
  const std::string rel = sync::trim_slashes(*rest);
  if (rel.empty()) return std::nullopt;
  std::error_code ec;
  const bool is_dir = std::filesystem::is_directory(std::filesystem::path(std::string(local_path)), ec);
  return std::pair{nfc(rel), is_dir};
}

// A path beginning with "~" is already a server path. Otherwise each subscription yields the local
// folder names it may be synced under: owner/sanitized path, or, without a path, both
// owner/kOwnFilesFolder and owner/last component of raw. The longest candidate the path lies below
// wins, and the rest is appended to that subscription's raw path. Example: candidate "bob/docs"
// and path "bob/docs/a.txt" give raw + "/a.txt". With no match, or a failed subscription list, the
// path is returned unchanged.
std::string resolve_rel(tolma::TolmaClient& client, std::string_view rel) {
  const std::string path = slashes_forward(rel);
  if (path.starts_with('~')) return path;
  const auto subs = client.file_sub_list().value_or(std::vector<tolma::FileSubscription>{});
  const tolma::FileSubscription* best = nullptr;
  std::size_t best_len = 0;
  std::string_view best_rest;
  for (const auto& sub : subs) {
    const std::string owner = sync::sanitize_dir_name(sub.owner);
    std::vector<std::string> candidates;
    if (!sub.path.empty()) {
      std::string joined;
      std::string_view p = sub.path;
      // Sanitizes each segment of sub.path on its own and rejoins them with "/", so the separators
      // themselves are never sanitized.
      for (bool first = true;; first = false) {
        const auto slash = p.find('/');
        if (!first) joined += '/';
        joined += sync::sanitize_dir_name(p.substr(0, slash));
        if (slash == std::string_view::npos) break;
        p.remove_prefix(slash + 1);
      }
      candidates.push_back(fmt::format("{}/{}", owner, joined));
    } else {
      candidates.push_back(fmt::format("{}/{}", owner, kOwnFilesFolder.str()));
      candidates.push_back(fmt::format("{}/{}", owner, last_component(sub.raw)));
    }
    for (const auto& c : candidates) {
      const auto rest = below(path, c);
      // Only a strictly longer candidate replaces the best one, so among equal lengths the first
      // one seen stays.
      if (rest && c.size() > best_len) {
        best = &sub;
        best_len = c.size();
        best_rest = std::string_view(path).substr(c.size());
      }
    }
  }
  if (!best) return path;
  while (best_rest.starts_with('/')) best_rest.remove_prefix(1);
  return best_rest.empty() ? best->raw : fmt::format("{}/{}", best->raw, best_rest);
}

// "~alice/a/b" gives owner alice and inside "a/b", while a path without "~" belongs to the
// logged-in user's canonical name. Each non-empty segment is percent-encoded on its own so the
// separators stay literal; a path with no segments gives just "~owner".
std::string gw_path(tolma::TolmaClient& client, std::string_view server_path) {
  std::string owner;
  std::string_view inside;
  if (server_path.starts_with('~')) {
    const auto slash = server_path.find('/');
    owner = std::string(server_path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
    inside = slash == std::string_view::npos ? std::string_view() : server_path.substr(slash + 1);
  } else {
    owner = client.canonical_username();
    inside = server_path;
  }
  std::string encoded;
  for (auto seg : segments(inside)) {
    if (!encoded.empty()) encoded += '/';
    encoded += tolma::percent_encode(seg);
  }
  return encoded.empty() ? fmt::format("~{}", owner) : fmt::format("~{}/{}", owner, encoded);
}

// --- keys -------------------------------------------------------------------

std::string random_key(std::size_t length) {
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character
  // is equally likely.
  constexpr unsigned kLimit = 4 * kAlphabet.size();
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  // getrandom may return fewer bytes than asked for, or be interrupted. The loop keeps drawing
  // until the length is reached, and any other failure is fatal.
  while (out.size() < length) {
    const ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("no system random source");
    }
    // Example: byte 70 is below the limit and gives index 70 % 62 = 8, the letter "I"; byte 250 is
    // skipped.
    for (ssize_t i = 0; i < n && out.size() < length; ++i)
      if (buf[i] < kLimit) out.push_back(kAlphabet[buf[i] % kAlphabet.size()]);
  }
  return out;
}

// An existing password is kept as the key. If it is not in key form, it is written back through
// set_access_pwd before being returned. An item without a password gets a new 8-character key, and
// every server error is passed on as the result's error.
LinkResult ensure_key(tolma::TolmaClient& client, std::string_view server_path) {
  auto password = client.get_access_pwd(server_path);
  if (!password) return std::unexpected(error_text(password.error()));
  if (!password->empty()) {
    auto key_form = client.access_pwd_has_key_form(server_path);
    if (!key_form) return std::unexpected(error_text(key_form.error()));
    if (*key_form) return *password;
    if (auto st = client.set_access_pwd(server_path, *password); !st) return std::unexpected(error_text(st.error()));
    return *password;
  }
  std::string key = random_key(8);
  if (auto st = client.set_access_pwd(server_path, key); !st) return std::unexpected(error_text(st.error()));
  return key;
}

// --- links ------------------------------------------------------------------

bool available(std::string_view server_url) {
  // Probes the gateway page with a 3-second timeout. A transport failure, a body error or a body
  // without the probe mark all mean no gateway.
  std::string base(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto http = tolma::HttpTransport::create();
  if (!http) return false;
  tolma::HttpRequest request;
  request.url = fmt::format("{}{}", base, tolma::proto::GATEWAY_PROBE_PATH.str());
  request.timeout = std::chrono::seconds(3);
  auto reply = http->perform(request);
  if (!reply || reply->body_error) return false;
  return reply->body.find(tolma::proto::GATEWAY_PROBE_MARK.str()) != std::string::npos;
}

// A public_url that is blank after trimming falls back to the server URL. Trailing slashes are
// removed before GATEWAY_PATH is appended, so every link is this prefix followed by the kind's
// route.
std::string link_prefix(std::string_view public_url, std::string_view server_url) {
  const std::string_view trimmed = tolma::trim(public_url);
  std::string base(trimmed.empty() ? server_url : trimmed);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return fmt::format("{}{}", base, tolma::proto::GATEWAY_PATH.str());
}

LinkResult run(tolma::TolmaClient& client, Kind kind, std::string_view path, bool is_folder,
               std::string_view public_url) {
  lg()->info("[GW] {} on \"{}\" (dir={})", kind_name(kind), path, is_folder);
  const std::string prefix = link_prefix(public_url, client.base_url());
  switch (kind) {
    case Kind::View: {
      auto key = ensure_key(client, path);
      if (!key) return key;
      return fmt::format("{}view/{}/pwd/{}/", prefix, gw_path(client, path), *key);
    }
    case Kind::Edit:
    case Kind::Pdf: {
      // Edit and PDF links are refused for folders and for names whose extension is not in
      // kOfficeExtensions.
      if (is_folder || !is_office_document(path))
        return std::unexpected(
            "Collabora links are available for Office documents only (docx, xlsx, pptx, odt, ods, odp, doc, xls, "
            "ppt).");
      auto key = ensure_key(client, path);
      if (!key) return key;
      // A PDF link needs only the key; the edit kind also sets EDIT_LINK_ATTR on the item.
      if (kind == Kind::Pdf) return fmt::format("{}convert/{}/pwd/{}/?format=pdf", prefix, gw_path(client, path), *key);
      if (auto st = client.set_custom_attr(path, tolma::proto::EDIT_LINK_ATTR.str(), "1"); !st)
        return std::unexpected(error_text(st.error()));
      return fmt::format("{}edit/{}/pwd/{}/", prefix, gw_path(client, path), *key);
    }
    case Kind::Upload:
      if (!is_folder) return std::unexpected("Upload links are for folders.");
      return upload_link(client, path, prefix);
    // Album records take their timestamp from the real clock, not from an injected one.
    case Kind::Album: return create_album(client, path, is_folder, prefix, *real_clock());
  }
  return std::unexpected("unknown link kind");
}

// --- showing the outcome ----------------------------------------------------

void show_result(Runner& runner, std::string_view title, std::string_view message,
                 const std::optional<std::string>& url) {
  // With a link, the dialog also offers Open. The answer text is searched for "Open", and the link
  // is then handed to the desktop opener.
  const std::string_view buttons = url ? R"({"Open", "OK"})" : R"({"OK"})";
  const auto answer = sharing::run_osascript_stdin(
      runner, fmt::format("display dialog \"{}\" with title \"{}\" buttons {} default button \"OK\"",
                          applescript_escape(message), applescript_escape(title), buttons));
  if (url && answer && answer->find("Open") != std::string::npos)
    (void)platform::desktop::open_path(runner, std::filesystem::path(*url));
}

void report(Runner& runner, Kind kind, const LinkResult& result) {
  if (!result) {
    lg()->warn("[GW] {} failed: {}", kind_name(kind), result.error());
    std::string text = result.error();
    // Known server messages, matched by substring, are replaced with a plain explanation; any
    // other error is shown as it came.
    if (text.find("required access right") != std::string::npos)
      text = "Links can only be created by the owner of this item (or someone with admin rights on it).";
    else if (text.find("file is not found") != std::string::npos)
      text = "This item does not exist on the server (yet). Wait until it is synced, then try again.";
    show_result(runner, kTitle, text, std::nullopt);
    return;
  }
  const std::string& link = *result;
  // The full link goes to the clipboard and the dialog, while the log gets it through without_key.
  sharing::copy_to_clipboard_mac(runner, link);
  lg()->info("[GW] {} → {}", kind_name(kind), without_key(link));
  std::string note;
  if (kind == Kind::Edit) note = "\n\nAnyone with this link can edit and save the document.";
  if (kind == Kind::Upload) note = "\n\nAnyone with this link can upload files into this folder.";
  std::string_view host = link;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // A bracketed IPv6 host ends at its "]", not at its first ":".
  if (host.starts_with('[') && host.find(']') != std::string_view::npos)
    host = host.substr(0, host.find(']') + 1);
  else
    host = host.substr(0, host.find_first_of(":/"));
  if (host == "[::1]" || host == "localhost" || host == "127.0.0.1")
    note +=
        "\n\nNote: this link uses a local server address and only works on this computer. Set \"public_url\" in "
        "Pelm Drive's config.json to your public server address.";
  std::string_view lead = kind_label(kind);
  // "Copy view link" becomes "view link", and "Create photo album link" becomes "photo album
  // link".
  if (lead.starts_with("Copy ")) lead.remove_prefix(5);
  if (lead.starts_with("Create ")) lead.remove_prefix(7);
  show_result(runner, "Pelm Drive — link copied",
              fmt::format("{}: link copied to the clipboard.\n\n{}{}", lead, link, note), link);
}

// --- entries ----------------------------------------------------------------

void mac_menu(Runner& runner, tolma::TolmaClient& client, std::string_view server_path, bool is_folder,
              std::string_view server_url, std::string_view user_name, std::string_view public_url) {
  // The path is resolved once and used both for the fallback dialog and for the links.
  const std::string resolved = resolve_rel(client, server_path);
  if (!available(server_url)) {
    sharing::share_dialog_loop(runner, client, resolved, server_url, user_name);
    return;
  }
  const auto kinds = kinds_for(is_folder);
  std::string items = fmt::format("\"{}\"", applescript_escape(kSettingsEntry));
  for (Kind k : kinds) items += fmt::format(", \"{}\"", applescript_escape(kind_label(k)));
  // The settings entry comes first and is preselected. AppleScript answers "false" to a cancelled
  // list, which returns here like an empty answer.
  const auto answer = sharing::run_osascript_stdin(
      runner, fmt::format("choose from list {{{}}} with title \"Pelm Drive\" with prompt \"{}\" default items {{\"{}\"}}",
                          items, applescript_escape(last_component(resolved)), applescript_escape(kSettingsEntry)));
  if (!answer || tolma::trim(*answer).empty() || *answer == "false") return;
  if (*answer == kSettingsEntry) {
    sharing::share_dialog_loop(runner, client, resolved, server_url, user_name);
    return;
  }
  // The answer is matched against the labels, so each kind_label text must stay distinct from the
  // others and from kSettingsEntry.
  for (Kind k : kinds) {
    if (*answer != kind_label(k)) continue;
    report(runner, k, run(client, k, resolved, is_folder, public_url));
    return;
  }
}

// Does nothing without a client or for a path not strictly below the sync folder. The item is
// passed on with is_folder false, so the menu offers the file kinds. The client's own URL and user
// name stand in for the configuration's.
void share_from_tray(Runner& runner, std::string_view sync_folder, std::string_view local_path,
                     const std::shared_ptr<tolma::TolmaClient>& client, std::string_view public_url) {
  if (!client) return;
  const std::string path = slashes_forward(local_path);
  std::string root = slashes_forward(sync_folder);
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto rest = below(path, root);
  if (!rest) return;
  while (rest->starts_with('/')) rest->remove_prefix(1);
  if (rest->empty()) return;
  mac_menu(runner, *client, *rest, false, client->base_url(), client->username(), public_url);
}

// Runs in order: configuration, path mapping, login, resolve and run. The session is logged out
// before report opens its dialog. An unknown kind name returns before anything is loaded.
void handle_cli(Runner& runner, std::string_view kind_name_text, std::string_view local_path) {
  const auto kind = kind_from_name(kind_name_text);
  if (!kind) return;
  const config::AppConfig cfg = config::AppConfig::load();
  if (cfg.username.empty()) {
    show_result(runner, kTitle, "Pelm Drive is not set up yet — start Pelm Drive and log in first.", std::nullopt);
    return;
  }
  const auto mapped = local_to_pelm(local_path, cfg.sync_folder);
  if (!mapped) {
    show_result(runner, kTitle, "Only files inside your Pelm Files folder can be shared.", std::nullopt);
    return;
  }
  auto client = tolma::TolmaClient::create(cfg.server_url);
  if (auto login = client->login(cfg.username, cfg.password); !login) {
    show_result(runner, kTitle, fmt::format("Could not connect to the server: {}", login.error().display()),
                std::nullopt);
    return;
  }
  const std::string path = resolve_rel(*client, mapped->first);
  auto result = run(*client, *kind, path, mapped->second, cfg.public_url);
  client->logout();
  report(runner, *kind, result);
}

}  // namespace pelm::gateway
