/*
 * Reads and writes the application configuration as JSON. parse accepts either an object keyed by
 * kKeys or an array in kKeys order, both starting from absent_key_defaults and filled through
 * set_field by key index; serialize writes the object form with fixed indentation. load_from falls
 * back to defaults on any read, encoding or parse failure, and save_to keeps the password out of
 * the file by handing it to the keychain.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/utf8.h"
#include "config/paths.h"
#include "obfuscate/obfuscate.h"
#include "platform/dirs.h"
#include "platform/keychain.h"

namespace pelm::config {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

PELM_SCRAMBLED(kConfigFileName, 11, "config.json");
PELM_SCRAMBLED(kDefaultSyncFolderName, 9, "PelmDrive");
PELM_SCRAMBLED(kDefaultServerUrl, 25, PELM_DEFAULT_SERVER_URL);

// The keys in declaration order; the array form of the file follows it too.
constexpr std::array<std::string_view, 9> kKeys = {
    "server_url", "username",   "password",    "sync_folder",     "remember_password",
    "auto_start", "public_url", "remote_root", "excluded_folders"};
// Indices into kKeys of server_url, username and sync_folder; from_array relies on this order,
// treating kRequired[2] as the last required position.
constexpr std::size_t kRequired[] = {0, 1, 3};

bool get_string(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool get_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool get_string_list(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Sets the field of key index i from v; false on a wrong type.
bool set_field(AppConfig& cfg, std::size_t i, const json& v) {
  // The case numbers must match the positions in kKeys, since both the object and the array form
  // resolve fields by that index.
  switch (i) {
    case 0: return get_string(v, cfg.server_url);
    case 1: return get_string(v, cfg.username);
    case 2: return get_string(v, cfg.password);
    case 3: return get_string(v, cfg.sync_folder);
    case 4: return get_bool(v, cfg.remember_password);
    case 5: return get_bool(v, cfg.auto_start);
    case 6: return get_string(v, cfg.public_url);
    case 7: return get_string(v, cfg.remote_root);
    case 8: return get_string_list(v, cfg.excluded_folders);
  }
  return false;
}

// A usable file starts from these: optional keys that are absent take them
// (note remember_password is false here, unlike a brand-new configuration).
AppConfig absent_key_defaults() {
  AppConfig cfg;
  cfg.remember_password = false;
  cfg.auto_start = false;
  return cfg;
}

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (kKeys[i] == key) return i;
  return std::nullopt;
}

std::optional<AppConfig> from_object(const json& obj) {
  AppConfig cfg = absent_key_defaults();
  std::array<bool, kKeys.size()> seen{};
  // A known key with a wrongly typed value rejects the whole file, even when the key is optional.
  for (const auto& [key, value] : obj.items()) {
    const auto i = key_index(key);
    if (!i) continue;  // unknown keys are skipped whatever their value
    seen[*i] = true;
    if (!set_field(cfg, *i, value)) return std::nullopt;
  }
  // Absent required keys reject the file: an object holding only username and sync_folder fails
  // for lacking server_url.
  for (std::size_t i : kRequired)
    if (!seen[i]) return std::nullopt;
  return cfg;
}

std::optional<AppConfig> from_array(const json& arr) {
  // Every field up to the last required one must be there; the optional
  // fields after it may be left off; more elements than fields is an error.
  if (arr.size() < kRequired[2] + 1 || arr.size() > kKeys.size()) return std::nullopt;
  // With kRequired[2] equal to 3, arrays of 4 to 9 elements are accepted; a fifth element must be
  // a boolean, since it sets remember_password.
  AppConfig cfg = absent_key_defaults();
  for (std::size_t i = 0; i < arr.size(); ++i)
    if (!set_field(cfg, i, arr[i])) return std::nullopt;
  return cfg;
}

// Encodes one string as a JSON literal; the replace handler turns invalid UTF-8 into U+FFFD
// instead of throwing.
std::string json_string(std::string_view s) { return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

AppConfig AppConfig::defaults() {
  AppConfig cfg;
  cfg.server_url = kDefaultServerUrl.str();
  // Without a home folder the sync folder falls back under the current directory; to_valid_utf8
  // keeps the path writable as JSON.
  const fs::path home = platform::dirs::home().value_or(fs::path("."));
  cfg.sync_folder = common::to_valid_utf8((home / kDefaultSyncFolderName.str()).string());
  cfg.remember_password = true;
  cfg.auto_start = false;
  return cfg;
}

std::optional<AppConfig> parse(std::string_view text) {
  // A member named twice at the top level is an error, which the JSON
  // library would otherwise resolve silently by keeping the last one.
  bool duplicate = false;
  std::set<std::string> top_keys;
  // Only known config keys at depth 1 are counted, so repeated unknown keys and keys inside nested
  // values pass.
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const std::string key = parsed.get<std::string>();
      if (key_index(key) && !top_keys.insert(key).second) duplicate = true;
    }
    // Returning true keeps every parsed value, so the callback only observes.
    return true;
  };
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  if (doc.is_object()) return from_object(doc);
  if (doc.is_array()) return from_array(doc);
  // A valid JSON scalar, such as 42 or a lone string, is not a configuration.
  return std::nullopt;
}

std::string serialize(const AppConfig& cfg) {
  // Built by hand so each list item gets its own indented line; an empty list stays [] on one
  // line.
  std::string excluded = "[]";
  if (!cfg.excluded_folders.empty()) {
    excluded = "[";
    for (std::size_t i = 0; i < cfg.excluded_folders.size(); ++i)
      excluded += (i ? ",\n    " : "\n    ") + json_string(cfg.excluded_folders[i]);
    excluded += "\n  ]";
  }
  const std::array<std::string, kKeys.size()> values = {
      json_string(cfg.server_url),  json_string(cfg.username),
      json_string(cfg.password),    json_string(cfg.sync_folder),
      cfg.remember_password ? "true" : "false",
      cfg.auto_start ? "true" : "false",
      json_string(cfg.public_url),  json_string(cfg.remote_root),
      excluded};
  std::string out = "{";
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    out += (i ? ",\n  " : "\n  ") + json_string(kKeys[i]) + ": " + values[i];
  out += "\n}";
  return out;
}

fs::path AppConfig::config_path() { return app_data_dir() / kConfigFileName.str(); }

// Names the keychain entry; load_from and save_to both derive it here, so changing username or
// server_url changes which entry is read.
std::string AppConfig::account_key() const { return username + "@" + server_url; }

AppConfig AppConfig::load() { return load_from(config_path()); }

AppConfig AppConfig::load_from(const fs::path& path) {
  auto text = common::read_file(path);
  // Unreadable, non-UTF-8 and unparsable files all give defaults() with no error reported.
  if (!text || !common::is_valid_utf8(*text)) return defaults();
  auto cfg = parse(*text);
  if (!cfg) return defaults();
  // An empty password in the file means it is looked up in the keychain; with no entry there it
  // stays empty.
  if (cfg->password.empty()) cfg->password = platform::keychain::get_password(cfg->account_key()).value_or("");
  return *cfg;
}

Status AppConfig::save() const { return save_to(config_path()); }

Status AppConfig::save_to(const fs::path& path) const {
  // A failure to create the folder is not reported here; write_file_atomic then fails to create
  // its temporary file and reports that.
  if (path.has_parent_path()) common::create_dirs(path.parent_path());
  // The password goes to the keychain under account_key before the file is written without it.
  platform::keychain::set_password(account_key(), password);
  AppConfig on_disk = *this;
  on_disk.password.clear();
  // The file is readable and writable by its owner only.
  return common::write_file_atomic(path, serialize(on_disk), S_IRUSR | S_IWUSR);
}

}  // namespace pelm::config
