/*
 * Runs the main thread's loop. Each pass drains platform events, sleeps 50 ms, handles tray clicks
 * and the progress panel, and refreshes the tray status every 3 s, or at once when the lock-change
 * flag was raised.
 */
#include "main/main_loop.h"

#include <chrono>

namespace pelm::main {
using namespace std::chrono_literals;

namespace {
constexpr auto kIdleSleep = 50ms;
constexpr auto kStatusPeriod = 3s;
}  // namespace

void refresh_status(Running& r) {
  const auto synced = r.state->synced_count();
  const auto pending = r.state->pending_count();
  const auto recent = progress::get_recent(r.progress);
  // An auth failure takes precedence over a lost connection; both leave the icon disconnected
  // below.
  const auto conn = r.client->auth_failed()    ? tolma::ConnState::AuthFailed
                    : !r.client->is_connected() ? tolma::ConnState::Reconnecting
                                                : tolma::ConnState::Connected;
  r.tray.set_conn_state(conn);
  r.tray.update_menu(synced, pending, recent, r.progress);
  if (conn != tolma::ConnState::Connected)
    r.tray.set_disconnected();
  else if (pending != 0)
    r.tray.set_syncing();
  else
    r.tray.set_connected(synced);
}

bool main_loop_pass(Running& r, Clock::SteadyTime& last_refresh) {
  while (r.app.poll_event()) {
  }
  r.clock->sleep_for(kIdleSleep);
  r.tray.process_events();
  r.panel.update(r.progress);
  // `exchange` clears the flag as it reads it, so one lock change causes exactly one refresh.
  const bool locks_changed = r.locks_changed->exchange(false);
  if (locks_changed) r.tray.refresh_locks();
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(r.clock->steady_now() - last_refresh);
  // For example, 2 s after the last refresh with no lock change, the pass returns without
  // refreshing; at 3 s it refreshes.
  if (!locks_changed && since < kStatusPeriod) return false;
  refresh_status(r);
  last_refresh = r.clock->steady_now();
  return true;
}

void main_loop(Running& r) {
  r.app.set_activation_policy_accessory();
  r.app.finish_launching();
  auto last_refresh = r.clock->steady_now();
  while (!r.stop->load()) main_loop_pass(r, last_refresh);
  r.app.poll_event();  // publish the final state
}

}  // namespace pelm::main
