// The link gateway: turns an item of the sync folder into a shareable link
// of one of five kinds (view, office edit, PDF conversion, upload drop zone,
// photo album), each carrying the item's link password as its key. Entries:
// `--gw KIND PATH` (handle_cli), `--share PATH` and the tray's Share submenu
// (both through the link menu `mac_menu`). A server without the gateway gets
// the share dialog instead of the menu.
//
// Thread-safety: free functions that run on the caller's thread and block
// it while a dialog or a server exchange runs; the session client is shared
// and guards itself. `random_key` may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "platform/commands.h"
#include "tolma/tolma.h"

namespace pelm::gateway {

using platform::commands::Runner;

enum class Kind { View, Edit, Pdf, Upload, Album };
inline constexpr std::array<Kind, 5> kAllKinds = {Kind::View, Kind::Edit, Kind::Pdf, Kind::Upload, Kind::Album};

// "view", "edit", "pdf", "upload", "album".
std::string_view kind_name(Kind kind);
// The menu entry of a kind ("Copy view link", ...).
std::string_view kind_label(Kind kind);
std::optional<Kind> kind_from_name(std::string_view name);
// view, edit, pdf for a file; view, upload, album for a folder.
std::vector<Kind> kinds_for(bool is_folder);

// The first entry of the link menu: the share dialog.
inline constexpr std::string_view kSettingsEntry = "Share settings (people & public link)…";

// A link, or a text for the user saying why there is none.
using LinkResult = std::expected<std::string, std::string>;

// The server path (relative, NFC) of a local path strictly inside the sync
// folder, and whether it names an existing directory.
std::optional<std::pair<std::string, bool>> local_to_pelm(std::string_view local_path, std::string_view sync_folder);

// Maps a path inside the local copy of a subscribed folder to that folder's
// server path ("~owner/..."); other paths come back unchanged.
std::string resolve_rel(tolma::TolmaClient& client, std::string_view rel);

// "~OWNER/SEG/SEG" with every segment percent-encoded (own paths take the
// canonical user name as owner).
std::string gw_path(tolma::TolmaClient& client, std::string_view server_path);

// `length` characters over A-Z, a-z, 0-9 from the system's cryptographic
// random source, without modulo bias.
std::string random_key(std::size_t length);

// The item's link password, made (8 random characters) when it has none.
LinkResult ensure_key(tolma::TolmaClient& client, std::string_view server_path);

// Whether the server at `server_url` answers the gateway probe (3 s limit).
bool available(std::string_view server_url);

// The start of every link: `public_url` (trimmed) when set, else the server
// URL, without trailing "/", followed by the gateway path.
std::string link_prefix(std::string_view public_url, std::string_view server_url);

// Makes one link.
LinkResult run(tolma::TolmaClient& client, Kind kind, std::string_view path, bool is_folder,
               std::string_view public_url);

// Writes the album record of a folder of images and returns its link.
LinkResult create_album(tolma::TolmaClient& client, std::string_view path, bool is_folder, std::string_view prefix,
                        Clock& clock);

// Base-36 digits of a number, most significant first ("0" for 0).
std::string to_base36(std::uint64_t value);

// Copies a link to the clipboard and shows it, or shows why it failed.
void report(Runner& runner, Kind kind, const LinkResult& result);

// A message dialog; with a URL it offers "Open", which opens the URL.
void show_result(Runner& runner, std::string_view title, std::string_view message,
                 const std::optional<std::string>& url);

// The link menu for an item: the settings entry and the kinds offered.
void mac_menu(Runner& runner, tolma::TolmaClient& client, std::string_view server_path, bool is_folder,
              std::string_view server_url, std::string_view user_name, std::string_view public_url);

// The tray's Share action for a local file: the link menu when the file lies
// inside the sync folder; nothing without a client.
void share_from_tray(Runner& runner, std::string_view sync_folder, std::string_view local_path,
                     const std::shared_ptr<tolma::TolmaClient>& client, std::string_view public_url);

// The `--gw KIND PATH` entry. An unknown kind does nothing.
void handle_cli(Runner& runner, std::string_view kind_name, std::string_view local_path);

}  // namespace pelm::gateway
