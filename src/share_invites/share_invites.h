// Share invitations: folders other users shared with this account, found in
// two ways. INBOX discovery reads the access-list notification mails in the
// mailbox view "inbox-shares" and takes the sync request they carry; helper
// discovery asks the server's access-rights helper for the account's pending
// shares, whose answer arrives later as a task event on the server event
// loop. The scanner keeps the pending list, announces newly found
// invitations through a callback, subscribes accepted ones and remembers
// dismissed helper invitations across runs in "dismissed-shares.json".
//
// Thread-safety: the event side (on_* and the scans) runs on the server
// event loop's thread; pending, accept and dismiss run on tray and popup
// threads. The list, the callback, the helper time and the dismissed set
// each have a mutex of their own, held only for short copies and updates,
// never two at once and never across a server exchange. The callback runs on
// the scanning thread after the list lock was released.
// Ownership: shared (std::shared_ptr) by the engine and the event loop; it
// shares the session client.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/io_error.h"
#include "sync/invites.h"
#include "tolma/tolma.h"

namespace pelm::share_invites {

using sync::ShareInvite;

// The mailbox view all mailbox calls of the scanner use.
inline constexpr std::string_view kFolder = "inbox-shares";
// Marks a helper invitation's uid ("acl:" + the shared folder's path).
inline constexpr std::string_view kHelperPrefix = "acl:";

class ShareInviteScanner final : public sync::InviteScanner {
 public:
  using Callback = std::function<void(const ShareInvite&)>;

  // Opens the mailbox view, loads the dismissed set from `dismissed_path`
  // (nothing is loaded or saved without one), then runs one INBOX scan and
  // one helper request. Fails with the error of opening the view.
  static Result<std::shared_ptr<ShareInviteScanner>> create(
      std::shared_ptr<tolma::TolmaClient> client, std::shared_ptr<Clock> clock = real_clock(),
      std::optional<std::filesystem::path> dismissed_path = dismissed_file());

  // The default location of the dismissed file: kelpo/pelm-drive below the
  // user's configuration directory.
  static std::optional<std::filesystem::path> dismissed_file();

  // --- event side -------------------------------------------------------
  void on_inbox_event() override;
  void on_new_session() override;
  void on_task_events(std::string_view reply) override;
  void maybe_periodic_helper_scan() override;
  void rescan();
  void request_helper_scan();

  // Replaces the callback; nothing clears it but another call.
  void set_new_invite_callback(std::optional<Callback> callback);

  // --- engine side ------------------------------------------------------
  std::vector<ShareInvite> pending() override;
  Result<std::string> accept(std::string_view uid) override;
  Status dismiss(std::string_view uid) override;

  // How many helper answers were handled; whether helper discovery is on.
  std::uint64_t helper_scans() const { return helper_scans_.load(); }
  bool helper_available() const { return helper_available_.load(); }

 private:
  ShareInviteScanner(std::shared_ptr<tolma::TolmaClient> client, std::shared_ptr<Clock> clock,
                     std::optional<std::filesystem::path> dismissed_path);
  void announce(const std::vector<ShareInvite>& fresh);
  void handle_pending_array(const std::vector<ShareInvite>& formed);

  const std::shared_ptr<tolma::TolmaClient> client_;
  const std::shared_ptr<Clock> clock_;
  const std::optional<std::filesystem::path> dismissed_path_;

  std::mutex invites_mu_;
  std::vector<ShareInvite> invites_;  // guarded by invites_mu_
  std::mutex callback_mu_;
  std::optional<Callback> callback_;  // guarded by callback_mu_
  std::mutex helper_time_mu_;
  std::optional<Clock::SteadyTime> last_helper_scan_;  // guarded by helper_time_mu_
  std::mutex dismissed_mu_;
  std::set<std::string> dismissed_;  // guarded by dismissed_mu_
  std::atomic<std::uint64_t> helper_scans_{0};
  std::atomic<bool> helper_available_{true};
};

// The text between "<tag>" and "</tag>" (tags without attributes only),
// trimmed; nothing when either is missing.
std::optional<std::string> extract_tag_text(std::string_view xml, std::string_view tag);

// Collapses runs of "/" and drops a last component that looks like a file
// name (holds a ".") when what remains still holds a "/":
// "~bob//Shared/report.pdf" -> "~bob/Shared"; "~bob/notes.d" stays.
std::string normalize_share_path(std::string_view path);

}  // namespace pelm::share_invites
