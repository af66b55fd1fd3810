// The application's configuration: server, account, sync folder, remote root,
// excluded folders and public link address, kept as one JSON file in the
// application data directory. The record is read whole and written whole.
// The password lives in the password store (platform::keychain); the file
// always holds an empty password.
//
// Thread-safety: AppConfig is a plain value; load and save may run on any
// thread, with no locking between writers (the last writer wins, and the file
// is replaced atomically so a reader never sees half of it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace pelm::config {

struct AppConfig {
  std::string server_url;
  std::string username;
  std::string password;
  std::string sync_folder;
  bool remember_password = true;
  bool auto_start = false;
  std::string public_url;
  std::string remote_root;
  std::vector<std::string> excluded_folders;

  // The configuration of a first start.
  static AppConfig defaults();
  // Reads the configuration file; any problem gives the defaults.
  static AppConfig load();
  static std::filesystem::path config_path();

  // Stores the password in the password store and replaces the file
  // (mode 0600) with the record, password written empty.
  Status save() const;

  // The same, on a given file (load and save use config_path()).
  static AppConfig load_from(const std::filesystem::path& path);
  Status save_to(const std::filesystem::path& path) const;

  // The key of this account in the password store and the state database:
  // "user@server".
  std::string account_key() const;

  bool operator==(const AppConfig&) const = default;
};

// Parses the file's text. Nothing when it is not a usable configuration
// (the password is the file's own, not yet completed from the store).
std::optional<AppConfig> parse(std::string_view text);

// The file's text as written: pretty JSON, keys in declaration order.
std::string serialize(const AppConfig& cfg);

}  // namespace pelm::config
