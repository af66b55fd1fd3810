// The server event loop: keeps a long poll open on the Tolma session and
// turns what the server reports into calls on the rest of the application.
// A new session re-arms mailbox change reports and tells the invitation
// scanner; INBOX changes and task events go to the scanner; changed session
// data raises the notify hub client's flag. Poll errors back off (4, 8, 16,
// then 30 s); a dead or missing session gets one guarded re-login per pass.
//
// Thread-safety: `set_invite_scanner` and `set_session_data_callback` may be
// called from any thread while `run_event_loop` runs on its own thread; both
// slots have their own mutex, held only for copies, except around the
// scanner's `maybe_periodic_helper_scan` (a scanner must therefore never call
// `set_invite_scanner`).
// Ownership: shared between the main thread and the event-loop thread; it
// shares the session client, the scanner and the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "sync/invites.h"
#include "tolma/tolma.h"

namespace pelm::locks {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Seconds the server may hold a poll open.
inline constexpr std::uint32_t kPollMaxWait = 25;
// Pause after a re-login that did not bring a session back.
inline constexpr int kReloginPauseSeconds = 5;

// Seconds to wait after `failures` consecutive poll failures (at least 1):
// 4, 8, 16, then 30 for every further failure.
std::uint32_t poll_backoff_seconds(std::uint32_t failures);

// The acknowledgement sequence a poll reply carries in "respSeq", when it
// reads as an unsigned 64-bit decimal (one optional "+", digits only).
std::optional<std::uint64_t> reply_sequence(std::string_view reply);

class LockManager {
 public:
  static std::shared_ptr<LockManager> create(std::shared_ptr<tolma::TolmaClient> client,
                                             std::shared_ptr<Clock> clock = real_clock());

  void set_invite_scanner(std::shared_ptr<sync::InviteScanner> scanner);
  // Installs a callback that sets `flag` (release store) whenever the server
  // reports changed session data.
  void set_session_data_callback(Flag flag);
  // Runs until `stop` is set; returns within about a second of that, also
  // while a poll is open.
  void run_event_loop(const Flag& stop);

 private:
  LockManager(std::shared_ptr<tolma::TolmaClient> client, std::shared_ptr<Clock> clock);
  std::shared_ptr<sync::InviteScanner> scanner() const;
  void on_new_session();
  void on_body(const std::string& body, std::uint64_t& ack_seq);
  // Sleeps up to `seconds` one second at a time; false when `stop` ended it.
  bool pause(const Flag& stop, std::uint32_t seconds);

  const std::shared_ptr<tolma::TolmaClient> client_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex scanner_mu_;
  std::shared_ptr<sync::InviteScanner> invite_scanner_;  // guarded by scanner_mu_
  mutable std::mutex callback_mu_;
  std::shared_ptr<std::function<void()>> session_data_callback_;  // guarded by callback_mu_
};

}  // namespace pelm::locks
