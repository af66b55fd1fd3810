// The protocol core of tolma-server, independent of HTTP: logins, session
// requests (one XML fragment each, parsed strictly), staged uploads, downloads,
// rights, locks, and the test controls. The HTTP layer (server.h) maps routes
// onto these calls; tests may also call the controls directly.
//
// Thread-safety: every public method may be called from any thread at once.
// Sessions, the metadata store and the fault queue guard themselves; a service
// mutex serialises the few check-then-change steps (lock checks before a store
// or delete, taking a lock) and is never held across network I/O.
// Ownership: the service owns its store, storage and session table.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.h"
#include "events.h"
#include "faults.h"
#include "hub.h"
#include "meta_store.h"
#include "paths.h"
#include "sessions.h"
#include "storage.h"

namespace pugi {
class xml_node;
}

namespace tolma_server {

struct InitialUser {
  std::string name;
  std::string password;
  std::string real_name;
};

struct ServerOptions {
  std::filesystem::path data_dir;
  std::string listen = "127.0.0.1";
  int port = 0;
  std::vector<InitialUser> users;
  std::string admin_token;  // empty: no /_admin/ API
  // Switches for the notification hub, the link gateway and mailbox change
  // events (off: the hub and gateway paths are not served, and the mailbox
  // events request is refused), so clients' fall-backs can be tested.
  bool hub = true;
  bool gateway = true;
  bool mailbox_events = true;
  std::string tls_cert;
  std::string tls_key;
  std::uint64_t max_upload = 4ull << 30;
  std::chrono::seconds session_idle{1800};
  std::uint64_t quota_bytes = 100ull << 30;
  std::uint64_t quota_files = 1000000;
  std::shared_ptr<pelm::Clock> clock;  // null: the real clock
  // How often the storages are compared with what the hub last announced, to
  // notice changes made directly on disk (0: never).
  std::chrono::milliseconds disk_scan_interval{2000};
};

// What an exchange answers: status, body and content type.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml";
};

// The rights letters and what they allow.
inline constexpr std::string_view kAllRights = "lrwdai";

class Service {
 public:
  explicit Service(ServerOptions options);

  const ServerOptions& options() const { return options_; }
  pelm::Clock& clock() const { return *clock_; }
  FaultQueue& faults() { return faults_; }
  SessionTable& sessions() { return sessions_; }
  MetaStore& meta() { return meta_; }
  Storage& storage() { return storage_; }
  EventStreams& events() { return events_; }
  NotifyHub& hub() { return hub_; }

  // POST of the login form.
  Answer login(std::string_view form_body);
  // POST of a request body in a session.
  Answer request(const std::string& session_id, std::string_view body);

  // The long poll of a session (GET of the session URL).
  Answer poll(const std::string& session_id, std::string_view ack_seq, std::string_view max_wait);

  // Notification hub endpoints: JSON body in, JSON answer out.
  Answer hub_register(std::string_view body);
  Answer hub_ack(std::string_view body);
  Answer hub_unregister(std::string_view body);

  // Tells the hub's followers and the owner's other sessions that items of
  // `owner` changed (`changed`) or that locks on items changed (`locked`);
  // paths are inside the owner's storage. `acting_session` (may be empty) is
  // left out: it made the change.
  void announce(const std::string& owner, const std::vector<std::string>& changed,
                const std::vector<std::string>& locked, const std::string& acting_session);
  // Compares the storages with the last scan and announces what changed
  // directly on disk. Called by the scanning thread; tests may call it.
  void scan_disk();

  // A session ended (logout, kill): its polls answer, its hub registration,
  // session data and folder views go.
  void session_ended(const std::string& session_id);

  // Session check for uploads and downloads: the live session, or nothing.
  std::optional<SessionInfo> live_session(const std::string& session_id);

  // Download of a path (already percent-decoded) in a session's view:
  // the file on disk and its content type, or an error answer.
  struct DownloadTarget {
    std::filesystem::path file;
    std::uint64_t size = 0;
    std::string content_type;
  };
  std::expected<DownloadTarget, Answer> download(const SessionInfo& s, const std::string& path);

  // Where an upload of the session's account with this id is staged, or an
  // error answer for a bad id.
  std::expected<std::filesystem::path, Answer> upload_target(const SessionInfo& s,
                                                            const std::string& upload_id);

  // A write without a session (link gateway): the item's parent must exist,
  // a locked item is refused. `replace` false refuses an existing item.
  // Errors are an HTTP status and a text.
  std::expected<void, std::pair<int, std::string>> store_anonymous(const StoragePath& p, std::string_view bytes,
                                                                   bool replace);

  // Test controls (also behind /_admin/). Errors are texts.
  std::expected<void, std::string> grant(const std::string& owner, const std::string& path,
                                         const std::string& account, const std::string& rights);
  std::expected<void, std::string> subscribe(const std::string& account, const std::string& path);
  std::size_t kill(const std::string& account);
  // `block`: an optional sync request block (markup) attached to the message.
  std::expected<std::int64_t, std::string> deliver_mail(const std::string& account,
                                                        const std::string& from,
                                                        const std::string& subject,
                                                        const std::string& body,
                                                        const std::string& block = {});
  nlohmann::json state();

  // The rights `account` has on an item: all of them in its own storage, else
  // those of the nearest access-list entry for it on the item or above.
  std::string rights_of(const std::string& account, const StoragePath& p);

 private:
  struct Ctx {
    SessionInfo session;
    std::string id;  // the request's id attribute
    const std::string& account() const { return session.account; }
  };
  using Handler = Answer (Service::*)(const Ctx&, const pugi::xml_node&);

  // Request handlers (one per request element).
  Answer on_list(const Ctx&, const pugi::xml_node&);
  Answer on_dir_info(const Ctx&, const pugi::xml_node&);
  Answer on_mkdir(const Ctx&, const pugi::xml_node&);
  Answer on_rmdir(const Ctx&, const pugi::xml_node&);
  Answer on_remove(const Ctx&, const pugi::xml_node&);
  Answer on_write(const Ctx&, const pugi::xml_node&);
  Answer on_store(const Ctx&, const pugi::xml_node&);
  Answer on_sub_list(const Ctx&, const pugi::xml_node&);
  Answer on_sub_update(const Ctx&, const pugi::xml_node&);
  Answer on_attr_read(const Ctx&, const pugi::xml_node&);
  Answer on_attr_write(const Ctx&, const pugi::xml_node&);
  Answer on_share_notify(const Ctx&, const pugi::xml_node&);
  Answer on_lock(const Ctx&, const pugi::xml_node&);
  Answer on_logout(const Ctx&, const pugi::xml_node&);
  Answer on_folder_open(const Ctx&, const pugi::xml_node&);
  Answer on_folder_sync(const Ctx&, const pugi::xml_node&);
  Answer on_folder_read(const Ctx&, const pugi::xml_node&);
  Answer on_folder_flags(const Ctx&, const pugi::xml_node&);
  Answer on_mailbox_events(const Ctx&, const pugi::xml_node&);
  Answer on_task_start(const Ctx&, const pugi::xml_node&);
  Answer on_session_data(const Ctx&, const pugi::xml_node&);
  static Handler handler_for(std::string_view element);

  // Shared steps. Each returns an error text on failure.
  std::expected<StoragePath, std::string> path_attr(const Ctx&, const pugi::xml_node&,
                                                    std::string_view attr);
  std::expected<void, std::string> need(const Ctx&, const StoragePath&, std::string_view any_of);
  std::expected<void, std::string> need_existing(const Ctx&, const StoragePath&);
  std::expected<void, std::string> not_locked_by_other(const Ctx&, const StoragePath&);
  std::optional<LockRecord> active_lock(const std::string& owner, const std::string& path);
  std::expected<void, std::string> store_bytes_checked(const Ctx&, const StoragePath&,
                                                       const std::filesystem::path* staged,
                                                       std::string_view bytes);
  bool owner_exists(const std::string& owner);
  // The mailbox of `account` got message `uid`: sessions that asked for
  // mailbox change reports get an event.
  void mail_arrived(const std::string& account, std::int64_t uid);
  // The JSON lock list of an item for hub events ("[]" when unlocked).
  std::string lock_list_json(const std::string& owner, const std::string& path);
  std::string folder_view(const std::string& session_id, const std::string& folder);
  // The folders shared with `account` that it has not subscribed yet.
  nlohmann::json pending_shares(const std::string& account);

  ServerOptions options_;
  std::shared_ptr<pelm::Clock> clock_;
  Storage storage_;
  MetaStore meta_;
  SessionTable sessions_;
  FaultQueue faults_;
  std::mutex change_mu_;  // check-then-change steps on items
  EventStreams events_;
  NotifyHub hub_;
  std::mutex views_mu_;  // folder views opened per session: folder -> mailbox
  std::map<std::string, std::map<std::string, std::string>> views_;
  std::mutex scan_mu_;   // the last known stamps of every file, per owner
  std::map<std::string, std::map<std::string, std::string>> disk_stamps_;
};

// Error texts of the file and rights checks (shared by handlers and tests).
std::string not_found_text(std::string_view display);
std::string missing_right_text(std::string_view letters, std::string_view display);

// Content type served for a path: by extension, never an HTML type.
std::string content_type_for(std::string_view path);

// Reads "%Y%m%dT%H%M%S" as local time, or as UTC with a trailing "Z".
std::optional<std::int64_t> parse_expiry(std::string_view text);

}  // namespace tolma_server
