/*
 * Runs the server event loop. Each pass checks whether the session was replaced, opens a long poll
 * with the last acknowledged sequence, and routes the outcome to back-off, re-login or `on_body`.
 * `on_body` moves the sequence on and forwards inbox, task and session-data events to the
 * invitation scanner and to the installed callback. The scanner and callback slots are read under
 * their own mutexes, so other threads can swap them while the loop runs.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "common/log.h"
#include "locks/locks.h"
#include "tolma/protocol.h"
#include "tolma/text.h"

namespace pelm::locks {
namespace {

auto logger() { return log::get("pelm_drive::locks"); }

// These are substring marks searched in the raw reply body; either one sends a single inbox event
// to the scanner.
constexpr std::string_view kInboxSharesMark = "inbox-shares";
constexpr std::string_view kInboxMark = "INBOX";
constexpr std::uint32_t kBackoffCap = 30;

}  // namespace

std::uint32_t poll_backoff_seconds(std::uint32_t failures) {
  // Clamping the shift at 4 keeps it small for any failure count: 1 gives 2<<1 = 4, 3 gives 16,
  // and 4 gives 32, which the cap turns into 30.
  const std::uint32_t shift = std::min<std::uint32_t>(failures, 4);
  return std::min<std::uint32_t>(2u << shift, kBackoffCap);
}

std::optional<std::uint64_t> reply_sequence(std::string_view reply) {
  auto value = tolma::extract_attr(reply, tolma::proto::RESP_SEQ_ATTR.str());
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // Only one leading '+' is dropped, so "+5" reads as 5 while "++4" still fails the digit check
  // below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  // All-digit values past the 64-bit range, such as 18446744073709551616, get an out-of-range
  // error here and yield nothing.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::shared_ptr<LockManager> LockManager::create(std::shared_ptr<tolma::TolmaClient> client,
                                                 std::shared_ptr<Clock> clock) {
  return std::shared_ptr<LockManager>(new LockManager(std::move(client), std::move(clock)));
}

LockManager::LockManager(std::shared_ptr<tolma::TolmaClient> client, std::shared_ptr<Clock> clock)
    : client_(std::move(client)), clock_(std::move(clock)) {}

void LockManager::set_invite_scanner(std::shared_ptr<sync::InviteScanner> scanner) {
  std::lock_guard lock(scanner_mu_);
  invite_scanner_ = std::move(scanner);
}

void LockManager::set_session_data_callback(Flag flag) {
  // The callback sits behind its own shared pointer so `on_body` can copy it under `callback_mu_`
  // and call it after unlocking; a replacement in the meantime leaves that copy alive.
  auto callback = std::make_shared<std::function<void()>>([flag = std::move(flag)] {
    flag->store(true, std::memory_order_release);
  });
  std::lock_guard lock(callback_mu_);
  session_data_callback_ = std::move(callback);
}

std::shared_ptr<sync::InviteScanner> LockManager::scanner() const {
  std::lock_guard lock(scanner_mu_);
  return invite_scanner_;
}

bool LockManager::pause(const Flag& stop, std::uint32_t seconds) {
  // Checking `stop` before every one-second sleep means a stop request waits at most about one
  // second.
  for (std::uint32_t i = 0; i < seconds; ++i) {
    if (stop->load()) return false;
    clock_->sleep_for(std::chrono::seconds(1));
  }
  return !stop->load();
}

void LockManager::on_new_session() {
  logger()->info("[Events] New session — re-arming");
  if (auto r = client_->enable_mailbox_events(); !r) logger()->warn("[Events] reportMailboxChanges: {}", r.error().message);
  if (auto s = scanner()) s->on_new_session();
}

void LockManager::on_body(const std::string& body, std::uint64_t& ack_seq) {
  {
    // Held during the call: the scanner's periodic check must not race a
    // replacement of the scanner.
    std::lock_guard lock(scanner_mu_);
    if (invite_scanner_) invite_scanner_->maybe_periodic_helper_scan();
  }
  // The sequence is taken before the "no events" check, so an empty reply still moves the
  // acknowledgement on.
  if (auto seq = reply_sequence(body)) ack_seq = *seq;
  if (body.find(tolma::proto::EVENTS_NONE_MARK.str()) != std::string::npos) return;
  if (auto s = scanner()) {
    if (body.find(kInboxSharesMark) != std::string::npos || body.find(kInboxMark) != std::string::npos) {
      logger()->info("[Events] INBOX event → invite scanner");
      s->on_inbox_event();
    }
    if (body.find(tolma::proto::TASK_EVENT_MARK.str()) != std::string::npos) s->on_task_events(body);
  }
  if (body.find(tolma::proto::SESSION_DATA_EVENT.str()) != std::string::npos) {
    std::shared_ptr<std::function<void()>> callback;
    {
      std::lock_guard lock(callback_mu_);
      callback = session_data_callback_;
    }
    if (callback) {
      logger()->debug("[Events] sessionDataModified → notify callback");
      (*callback)();
    }
  }
}

void LockManager::run_event_loop(const Flag& stop) {
  std::uint64_t ack_seq = 0;
  std::uint32_t failures = 0;
  // This is read before the first pass, so the session the loop starts with does not trigger
  // `on_new_session`.
  std::uint64_t generation = client_->session_generation();
  while (!stop->load()) {
    try {
      if (const auto now = client_->session_generation(); now != generation) {
        // A sequence from the replaced session is not carried over; the next poll starts at 0.
        ack_seq = 0;
        on_new_session();
        generation = now;
      }
      logger()->debug("[Events] Polling ackSeq={}", ack_seq);
      // Passing the stop flag's pointer lets the client give up an open poll once stop is set.
      auto outcome = client_->poll_async(ack_seq, kPollMaxWait, stop.get());
      if (stop->load()) break;  // an abandoned poll is no failure
      switch (outcome.kind) {
        case tolma::PollOutcome::Kind::Failed: {
          if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
          const auto delay = poll_backoff_seconds(failures);
          logger()->warn("[Events] Poll error ({}), retry in {}s: {}", failures, delay, outcome.error.message);
          pause(stop, delay);
          break;
        }
        case tolma::PollOutcome::Kind::SessionDead:
        case tolma::PollOutcome::Kind::NoSession:
          // By short-circuit, a re-login is tried only when the client reports no connection, and
          // the 5 s pause follows only when that re-login fails and no stop is pending; the
          // failure count is left unchanged.
          if (!client_->is_connected() && !client_->try_relogin() && !stop->load())
            pause(stop, kReloginPauseSeconds);
          break;
        case tolma::PollOutcome::Kind::Body:
          // Any body resets the back-off, so the next failure waits 4 s again.
          failures = 0;
          on_body(outcome.body, ack_seq);
          break;
      }
    } catch (const std::exception& e) {
      // A receiver's failure must not end the loop.
      logger()->error("[Events] event handling failed: {}", e.what());
      // The one-second pause keeps a receiver that keeps throwing from spinning the loop.
      pause(stop, 1);
    }
  }
}

}  // namespace pelm::locks
