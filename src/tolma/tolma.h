// The session client of the Tolma server: login, request framing, dead-session
// detection with one re-login and resend, re-login back-off, long polling,
// logout, and the typed operations on file storage, access rights, locks and
// the mailbox.
//
// Thread-safety: one TolmaClient is shared (std::shared_ptr) by the main
// thread and every worker thread; every method may be called from any thread
// at once. Session and identity fields are guarded by one mutex held only for
// copies and updates, never across a network exchange; re-logins are
// serialised so that threads finding the session gone cause one login.
// Ownership: create() returns the shared client; it owns its HTTP transport
// and shares the clock it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/io_error.h"
#include "tolma/text.h"

namespace pelm::tolma {

class HttpTransport;
struct HttpReply;
struct HttpRequest;

// Why a login failed. Auth: the server refused the credentials or the account
// (ask the user again); Other: anything else (retry later).
struct LoginError {
  enum class Kind { Auth, Other };
  Kind kind = Kind::Other;
  std::string message;
  const std::string& display() const { return message; }
};

enum class ConnState { Connected, Reconnecting, AuthFailed };
std::string_view to_string(ConnState state);

// The result of one long poll.
struct PollOutcome {
  enum class Kind { Body, SessionDead, NoSession, Failed };
  Kind kind = Kind::NoSession;
  std::string body;  // Body: the reply text
  IoError error;     // Failed: kind Other and the reason
};

// One directory entry, with values as the server gave them.
struct FileEntry {
  std::string name;
  std::string modified;  // empty when absent
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const FileEntry&) const = default;
};

// A folder of another user that this account subscribes to: raw is
// "~owner/path"; path is empty when raw has no "/".
struct FileSubscription {
  std::string raw;
  std::string owner;
  std::string path;
  bool operator==(const FileSubscription&) const = default;
};

// Storage totals; 0 stands for absent or invalid.
struct StorageTotals {
  std::uint64_t bytes_used = 0;
  std::uint64_t bytes_limit = 0;
  std::uint64_t files = 0;
  std::uint64_t files_limit = 0;
  bool operator==(const StorageTotals&) const = default;
};

// What a streamed transfer moved: the byte count and the lower-case hex
// SHA-256 of exactly those bytes.
struct UploadReport {
  std::uint64_t size = 0;
  std::string sha256;
};

// A finished download: the complete content sits in `temp_file`, beside the
// requested target under a name starting with common::kTempPrefix. The caller
// renames it into place (or removes it).
struct DownloadReport {
  std::filesystem::path temp_file;
  std::uint64_t size = 0;
  std::string sha256;
};

// A lock the server reports on a file. owner is never empty.
struct FileLockInfo {
  std::string owner;
  std::string expires;  // as the server reports it; empty when absent
  bool operator==(const FileLockInfo&) const = default;
};

// An access list or a custom-attribute list: ordered (key, value) pairs.
using KeyValueList = std::vector<std::pair<std::string, std::string>>;

// Limits of the exchanges. Production uses the defaults; tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds logout_timeout{std::chrono::seconds(3)};
  // A poll may take max_wait plus this.
  std::chrono::milliseconds poll_grace{std::chrono::seconds(20)};
  // Uploads and downloads end when fewer than stall_bytes_per_second move
  // for stall_time; they have no total limit.
  std::chrono::seconds stall_time{60};
  long stall_bytes_per_second = 1024;
};

class TolmaClient : public std::enable_shared_from_this<TolmaClient> {
 public:
  // A client without a session for `server_url` (every trailing "/" is
  // dropped). Ends the process when the HTTP transport cannot be built.
  static std::shared_ptr<TolmaClient> create(std::string_view server_url,
                                             std::shared_ptr<Clock> clock = real_clock(),
                                             ClientOptions options = {});
  ~TolmaClient();
  TolmaClient(const TolmaClient&) = delete;
  TolmaClient& operator=(const TolmaClient&) = delete;

  // --- Session ---------------------------------------------------------------

  // Opens a new session (replacing any stored one) and resets the re-login
  // state. The password is kept in memory for re-logins; neither it nor the
  // session id is ever logged.
  std::expected<void, LoginError> login(const std::string& username, const std::string& password);
  // Ends the current session on the server, best effort.
  void logout();
  // Sends one fragment in the current session and returns the whole reply.
  // When the session turns out dead, re-logs in once and resends.
  Result<std::string> request(std::string_view fragment);
  // One long poll; never re-logs in. With `abort`, the poll is abandoned
  // (Failed) soon after that flag turns true.
  PollOutcome poll_async(std::uint64_t ack_seq, std::uint32_t max_wait_seconds,
                         const std::atomic<bool>* abort = nullptr);

  std::string session_id() const;
  bool is_connected() const;
  // The current session id, re-logging in first when there is none.
  Result<std::string> active_session();
  // One guarded re-login with the stored credentials; true when a session
  // exists afterwards. Transient failures back off 5, 30, 120, then 300 s.
  bool try_relogin();
  // Forgets the current session if it is `id` (a stale report never ends a
  // newer session).
  void mark_session_dead(const std::string& id);
  bool auth_failed() const { return auth_failed_.load(); }
  // Grows by one with every successful login.
  std::uint64_t session_generation() const { return session_generation_.load(); }

  std::string username() const;
  std::string real_name() const;
  // The account name the server reported, or the login name.
  std::string canonical_username() const;
  const std::string& base_url() const { return base_url_; }

  // Where the current session id is recorded (0600), if the data directory
  // is known.
  static std::optional<std::filesystem::path> session_file_path();

  // Exchanges and newly opened connections so far (connection reuse).
  std::uint64_t exchanges() const;
  std::uint64_t new_connections() const;

  // --- File storage ----------------------------------------------------------

  Result<std::vector<FileEntry>> file_list(std::string_view dir);
  Result<StorageTotals> dir_info(std::string_view dir);
  Status dir_create(std::string_view path);
  Status dir_remove(std::string_view path);
  Status file_remove(std::string_view path);
  // Writes small content inline (base64 inside the request).
  Status file_write(std::string_view path, std::string_view bytes);
  // Streams `local_file` to `path`; reports what was sent.
  Result<UploadReport> upload(std::string_view path, const std::filesystem::path& local_file);
  // Streams `path` into a temporary file beside `local_target`; on failure no
  // temporary file remains.
  Result<DownloadReport> download(std::string_view path, const std::filesystem::path& local_target);
  Result<std::vector<FileSubscription>> file_sub_list();
  Status file_subscribe(std::string_view subscription_path);

  // --- Access rights, link passwords, attributes, notifications -------------

  Result<KeyValueList> get_acl(std::string_view path);
  Status set_acl(std::string_view path, const std::string& user, const std::string& rights);
  Status remove_acl(std::string_view path, const std::string& user);
  Status write_acl(std::string_view path, const KeyValueList& acl);
  Result<std::string> get_my_rights(std::string_view path);
  Result<std::string> get_access_pwd(std::string_view path);
  Result<bool> access_pwd_has_key_form(std::string_view path);
  // An empty password clears it.
  Status set_access_pwd(std::string_view path, std::string_view password);
  Status set_custom_attr(std::string_view path, const std::string& name, const std::string& value);
  Status send_file_share_notification(std::string_view recipient, std::string_view share_path,
                                      std::string_view item_name, std::string_view sender_name);

  // --- Locks and mailbox -----------------------------------------------------

  Result<std::optional<FileLockInfo>> file_lock_test(std::string_view path);
  Result<std::string> file_lock_acquire(std::string_view path, std::string_view expires,
                                        std::string_view owner);
  Status file_lock_refresh(std::string_view path, std::string_view token, std::string_view expires);
  Status file_lock_release(std::string_view path, std::string_view token);
  Result<std::string> folder_open(std::string_view mailbox, std::string_view folder);
  Result<std::string> message_read(std::string_view folder, std::string_view uid);
  Status message_mark_seen(std::string_view folder, std::string_view uid);
  Status enable_mailbox_events();

 private:
  struct Inner {
    std::string session_id;
    std::string username;
    std::string canonical_username;
    std::string real_name;
    std::string password;
  };

  TolmaClient(std::string base_url, std::shared_ptr<Clock> clock, ClientOptions options,
              std::unique_ptr<HttpTransport> http);
  Result<HttpReply> exchange(HttpRequest request);
  std::string session_url(const std::string& id, std::string_view tail) const;
  Result<std::string> attr_read(std::string_view path, std::string_view selector);
  std::uint64_t now_ms() const;

  const std::string base_url_;
  const std::shared_ptr<Clock> clock_;
  const ClientOptions options_;
  const std::unique_ptr<HttpTransport> http_;

  mutable std::mutex inner_mu_;
  Inner inner_;  // guarded by inner_mu_

  std::mutex relogin_lock_;  // held for the whole of try_relogin
  std::mutex not_before_mu_;
  std::optional<Clock::SteadyTime> relogin_not_before_;  // guarded by not_before_mu_
  std::atomic<std::uint32_t> relogin_failures_{0};
  std::atomic<bool> auth_failed_{false};
  std::atomic<std::uint64_t> session_generation_{0};
};

// The MIME type sent for a path: by the text after its last "." (lower-cased).
std::string mime_type_for(std::string_view path);

}  // namespace pelm::tolma
