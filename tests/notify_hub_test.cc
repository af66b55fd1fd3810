// The server event loop and the notify hub client against tolma-server with
// alice and bob: remote changes and locks reaching alice's engine and lock
// manager through the hub, pull-only operation without a hub, undecodable
// session data, a killed session, the poll back-off, and stopping.
#include <gtest/gtest.h>

#include <thread>

#include "locks/locks.h"
#include "notify_client/notify_client.h"
#include "support/engine_env.h"
#include "support/log_capture.h"
#include "support/scripted_http.h"
#include "tolma/protocol.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;
using Flag = std::shared_ptr<std::atomic<bool>>;
using notify_client::HubEvent;
using notify_client::LockEvent;
using notify_client::NotifyClient;
namespace proto = tolma::proto;

// Polls `pred` every 5 ms until `limit` of real time has passed, then checks it once more after
// the deadline, so a condition that turns true during the last sleep still counts. It returns
// false only when that last check also fails.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Drives a loop that sleeps on a manual FakeClock: waits (real time) until
// the loop has entered its next sleep, then lets that sleep pass.
class Pump {
 public:
  explicit Pump(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  // The duration of the loop's next sleep; the loop is blocked in it.
  Clock::Duration next() {
    // Reads the clock's growing record of sleeps: `seen_` is the index of the first one not yet
    // handed out. Each call consumes exactly one entry, so calls must match the loop's sleeps one
    // for one. If the loop has already slept twice, the second call returns at once.
    Clock::Duration d{};
    EXPECT_TRUE(wait_until([&] {
      auto all = clock_->sleeps();
      if (all.size() <= seen_) return false;
      d = all[seen_];
      return true;
    })) << "the loop never slept again";
    ++seen_;
    return d;
  }
  // Advancing the fake clock by the duration that next() returned lets that pending sleep finish;
  // the loop then runs until its next sleep.
  void release(Clock::Duration d) { clock_->advance(d); }

 private:
  std::shared_ptr<FakeClock> clock_;
  // How many recorded sleeps next() has already returned.
  std::size_t seen_ = 0;
};

// Records which hooks the event loop calls, by name. It has no pending invites, dismissing does
// nothing and accepting always fails, so the only effect is the record.
class RecordingScanner : public sync::InviteScanner {
 public:
  std::vector<sync::ShareInvite> pending() override { return {}; }
  Status dismiss(std::string_view) override { return {}; }
  Result<std::string> accept(std::string_view) override { return std::unexpected(IoError::other("none")); }
  void on_new_session() override { record("new_session"); }
  void on_inbox_event() override { record("inbox"); }
  void on_task_events(std::string_view reply) override {
    // Tells apart a task reply that carries the task-event mark from one that does not.
    record(reply.find(proto::TASK_EVENT_MARK.str()) != std::string_view::npos ? "task" : "task without event");
  }
  void maybe_periodic_helper_scan() override { record("periodic"); }

  std::vector<std::string> calls() const {
    // The event loop's thread records calls while the test reads them, so both sides take `mu_`,
    // and the test gets a copy.
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls other than the periodic check, which follows every reply.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (auto& c : calls())
      if (c != "periodic") out.push_back(c);
    return out;
  }

 private:
  void record(std::string what) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(what));
  }
  // Mutable so that the const calls() can still lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The two accounts plus the loops under test, each on a thread of its own.
class HubEnv : public EngineEnv {
 protected:
  void TearDown() override {
    // The stop flag alone does not wake a loop that is sleeping on a manual clock.
    stop->store(true);
    // Up to 200 rounds of about 10 ms: each round moves every manual clock on by an hour, so any
    // fake sleep ends and its loop sees the stop flag. The joins below still wait for any thread
    // that has not ended by then.
    for (int i = 0; i < 200 && !all_done(); ++i) {
      for (auto& c : manual_clocks_) c->advance(1h);
      std::this_thread::sleep_for(10ms);
    }
    for (auto& t : threads_) t.join();
  }

  // Runs `body` on a new thread; returns its index for `ended_within`.
  std::size_t start(std::function<void()> body) {
    // Shared with the thread so that `done_` can report the thread's end without joining it. It is
    // set only after `body` returns.
    auto done = std::make_shared<std::atomic<bool>>(false);
    done_.push_back(done);
    threads_.emplace_back([body = std::move(body), done] {
      body();
      done->store(true);
    });
    // `threads_` and `done_` grow together, so this index addresses both.
    return threads_.size() - 1;
  }
  bool ended_within(std::size_t thread, std::chrono::milliseconds limit) {
    // True once the thread's body has returned; waits at most `limit` of real time.
    return wait_until([&] { return done_[thread]->load(); }, limit);
  }
  std::shared_ptr<FakeClock> manual_clock() {
    // Kept in `manual_clocks_` so that TearDown can advance it and wake a loop that sleeps on it.
    manual_clocks_.push_back(std::make_shared<FakeClock>(false));
    return manual_clocks_.back();
  }

  // The event loop of a side, its session-data flag wired to `session_data`.
  std::size_t start_event_loop(const Side& s, std::shared_ptr<sync::InviteScanner> scanner = nullptr,
                               std::shared_ptr<Clock> clock = real_clock()) {
    // The lock manager owns the event loop. The thread's lambda holds a shared pointer to it, so
    // it lives as long as the loop runs.
    auto loop = locks::LockManager::create(s.client, std::move(clock));
    if (scanner) loop->set_invite_scanner(std::move(scanner));
    // Every loop shares the one `session_data` flag, which tests read to see that session data was
    // reported.
    loop->set_session_data_callback(session_data);
    return start([loop, stop = stop] { loop->run_event_loop(stop); });
  }
  // The notify hub client of a side with the application's handler (every
  // event is also recorded in `seen`) and the engine's followed accounts.
  std::size_t start_notify(const Side& s, std::shared_ptr<Clock> clock = real_clock(),
                           notify_client::FollowedSource followed = {}) {
    // The client is handed the engine's push-active flag; tests read that flag to see whether the
    // hub is in use.
    std::shared_ptr<NotifyClient> client =
        NotifyClient::create(s.client, s.client->canonical_username(), s.engine->push_active(), std::move(clock));
    auto handler = notify_client::make_event_handler(s.engine, s.locks, locks_changed);
    // Records the event under `seen_mu_` before the real handler runs, so lock_events() can also
    // see events whose handling changes nothing visible.
    auto recording = [this, handler](const HubEvent& e) {
      {
        std::lock_guard lock(seen_mu_);
        seen_.push_back(e);
      }
      handler(e);
    };
    // When no source is given, the followed accounts come from the engine, for example the owner
    // of a folder shared with this side.
    if (!followed) followed = notify_client::engine_followed_source(s.engine);
    return start([client, recording, followed, this] {
      client->run(stop, session_data, recording, followed);
    });
  }
  // Keeps only the lock events, in the order the hub client delivered them.
  std::vector<LockEvent> lock_events() {
    std::lock_guard lock(seen_mu_);
    std::vector<LockEvent> out;
    for (const auto& e : seen_)
      if (auto* l = std::get_if<LockEvent>(&e)) out.push_back(*l);
    return out;
  }
  // Scans the hub's current registrations; nullopt means that session is not registered.
  std::optional<tolma_server::NotifyHub::Registration> registration(const std::string& session_id) {
    for (auto& r : server->service().hub().registrations())
      if (r.session_id == session_id) return r;
    return std::nullopt;
  }

  // Shared by every loop started in a test: setting it asks all of them to end.
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  Flag session_data = std::make_shared<std::atomic<bool>>(false);
  // Set by the event handler whenever lock state changes; tests clear it to see the next change.
  Flag locks_changed = std::make_shared<std::atomic<bool>>(false);

 private:
  bool all_done() const {
    // True for an empty list, so TearDown does not wait when no thread was started.
    return std::all_of(done_.begin(), done_.end(), [](const auto& d) { return d->load(); });
  }
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<std::atomic<bool>>> done_;
  std::vector<std::shared_ptr<FakeClock>> manual_clocks_;
  std::mutex seen_mu_;
  std::vector<HubEvent> seen_;
};

// --- Through the hub ------------------------------------------------------------

TEST_F(HubEnv, RemoteChangeBecomesAnOwnerPullAndLandsInTheFolder) {
  server_put("bob", "Proj/report.txt", "v1");
  // Bob shares read-only with alice, so alice follows bob and the file appears under bob/ in her
  // folder.
  share("bob", "Proj", "alice", "lr");
  auto engine_clock = manual_clock();
  Side a = make_side("alice", "secret", "", {}, {}, engine_clock);
  Pump engine(engine_clock);
  start([engine = a.engine, stop = stop] { engine->run(stop); });
  // The start phase fetches v1; then the loop waits in its first tick.
  EXPECT_EQ(engine.next(), sync::kTick);
  ASSERT_EQ(slurp(a.local("bob/Proj/report.txt")), "v1");

  start_event_loop(a);
  start_notify(a);
  ASSERT_TRUE(wait_until([&] { return a.engine->push_active()->load(); }));
  auto reg = registration(a.client->session_id());
  ASSERT_TRUE(reg);
  // Alice registers bob as an extra account because she follows his share.
  EXPECT_EQ(reg->followed, (std::set<std::string>{"bob"}));

  ASSERT_TRUE(bob.client->file_write("Proj/report.txt", "v2 from bob"));
  ASSERT_TRUE(wait_until([&] { return !lock_events().empty(); }));
  const auto ev = lock_events().front();
  EXPECT_EQ(ev.owner, "bob");
  // The hub names the path in bob's account namespace (~bob/...), not in alice's local folder.
  EXPECT_EQ(ev.paths, nlohmann::json::array({"~bob/Proj/report.txt"}));
  EXPECT_FALSE(ev.everything);

  // The engine pulls bob's folders on request, long before a full pull.
  auto elapsed = Clock::Duration::zero();
  // Starts with the kTick sleep that the engine is already blocked in. Each round releases the
  // current sleep and waits for the next one, and `elapsed` adds up the fake time until the new
  // content arrives.
  for (Clock::Duration d = sync::kTick; slurp(a.local("bob/Proj/report.txt")) != "v2 from bob"; d = engine.next()) {
    elapsed += d;
    ASSERT_LT(elapsed, sync::kFullPullPeriod) << "only a full pull brought the change";
    engine.release(d);
  }
  // An owner pull after the first tick plus one batch wait gives exactly kTick + kBatchWait; a
  // full pull would take kFullPullPeriod.
  EXPECT_LE(elapsed, sync::kTick + sync::kBatchWait);
  // The event was acknowledged: the hub keeps nothing for alice.
  EXPECT_TRUE(wait_until([&] { return server->service().hub().unacked(a.client->session_id()).empty(); }));
}

TEST_F(HubEnv, AnotherUsersLockBlocksThePushUntilTheUnlockEvent) {
  share("alice", "Shared", "bob", "lrw");
  alice.create("Shared/doc.txt", "v1");
  // push_local returns how many files it pushed: here the one new file.
  ASSERT_EQ(alice.engine->push_local(), 1u);
  start_event_loop(alice);
  start_notify(alice);
  ASSERT_TRUE(wait_until([&] { return alice.engine->push_active()->load(); }));

  // Bob locks alice's file by its path in alice's namespace; alice sees the lock under her own
  // relative path.
  ASSERT_TRUE(bob.locks->try_acquire("~alice/Shared/doc.txt"));
  ASSERT_TRUE(wait_until([&] { return alice.locks->locked_by_other("Shared/doc.txt").has_value(); }));
  EXPECT_EQ(alice.locks->locked_by_other("Shared/doc.txt")->owner, "bob");
  EXPECT_TRUE(locks_changed->load());

  alice.modify("Shared/doc.txt", "v2 by alice");
  // The push skips the locked file, so the server keeps v1 and the row stays local_modified.
  EXPECT_EQ(alice.engine->push_local(), 0u);
  EXPECT_EQ(slurp(on_server("alice", "Shared/doc.txt")), "v1");
  EXPECT_EQ(alice.row("Shared/doc.txt")->state, "local_modified");
  EXPECT_EQ(progress::snapshot(alice.progress).status, "🔒 Shared/doc.txt locked by bob");

  // Cleared so that the check below proves the unlock event set the flag again.
  locks_changed->store(false);
  ASSERT_TRUE(bob.locks->release("~alice/Shared/doc.txt"));
  ASSERT_TRUE(wait_until([&] { return !alice.locks->locked_by_other("Shared/doc.txt").has_value(); }));
  EXPECT_TRUE(locks_changed->load());
  // Once the unlock arrives, the same pending change is pushed.
  EXPECT_EQ(alice.engine->push_local(), 1u);
  EXPECT_EQ(slurp(on_server("alice", "Shared/doc.txt")), "v2 by alice");
}

TEST_F(HubEnv, FollowedAccountsAreRegisteredAgainWhenTheyChange) {
  // Shared with the source lambda on the notify thread, so the names are read and replaced only
  // under `mu`.
  struct Followed {
    std::mutex mu;
    std::vector<std::string> names = {"bob"};
  };
  auto followed = std::make_shared<Followed>();
  auto clock = manual_clock();
  Pump pump(clock);
  LogCapture log;
  start_notify(alice, clock, [followed] {
    std::lock_guard lock(followed->mu);
    return followed->names;
  });
  // The first registration happens before the first tick sleep.
  EXPECT_EQ(pump.next(), notify_client::kTick);
  ASSERT_TRUE(registration(alice.client->session_id()));
  EXPECT_EQ(registration(alice.client->session_id())->followed, (std::set<std::string>{"bob"}));
  {
    std::lock_guard lock(followed->mu);
    // Duplicates collapse: the hub sees {bob, carol}, and the log counts 2 extras, not 3.
    followed->names = {"carol", "bob", "carol"};
  }
  // Checked once a minute.
  auto elapsed = Clock::Duration::zero();
  // Releases 60s/kTick − 1 ticks, which leaves the fake time one tick short of a minute, so no
  // check has run yet.
  for (; elapsed < 60s - notify_client::kTick; elapsed += notify_client::kTick) {
    pump.release(notify_client::kTick);
    EXPECT_EQ(pump.next(), notify_client::kTick);
  }
  EXPECT_EQ(registration(alice.client->session_id())->followed, (std::set<std::string>{"bob"}));
  // This tick completes the minute; the changed list is then found and registered again.
  pump.release(notify_client::kTick);
  EXPECT_EQ(pump.next(), notify_client::kTick);
  EXPECT_EQ(registration(alice.client->session_id())->followed, (std::set<std::string>{"bob", "carol"}));
  EXPECT_TRUE(log.has("[N] extras changed: 1 -> 2, re-registering"));
  // The client keeps push mode on while it registers again.
  EXPECT_TRUE(alice.engine->push_active()->load());
}

// --- Failures -----------------------------------------------------------------

class WithoutHub : public HubEnv {
  // The server runs with no notify hub, so every probe fails.
  void adjust(tolma_server::ServerOptions& opt) override { opt.hub = false; }
};

TEST_F(WithoutHub, PullOnlyProbesEveryMinuteAndTheEnginePullsEveryTenSeconds) {
  server_put("bob", "Proj/report.txt", "v1");
  share("bob", "Proj", "alice", "lr");
  auto engine_clock = manual_clock();
  Side a = make_side("alice", "secret", "", {}, {}, engine_clock);
  Pump engine(engine_clock);
  start([engine = a.engine, stop = stop] { engine->run(stop); });
  EXPECT_EQ(engine.next(), sync::kTick);

  LogCapture log;
  auto notify_clock = manual_clock();
  Pump notify(notify_clock);
  start_event_loop(a);
  start_notify(a, notify_clock);
  // One probe, then a minute of one-second pauses before the next.
  for (int i = 0; i < notify_client::kPullOnlyPauseSeconds; ++i) {
    EXPECT_EQ(notify.next(), 1s);
    EXPECT_EQ(log.count("[N] notify hub not reachable — pull-only, retry in 60s"), 1u);
    EXPECT_FALSE(a.engine->push_active()->load());
    notify.release(1s);
  }
  EXPECT_EQ(notify.next(), 1s);
  // After the pause a second probe fails and logs again; no registration is ever made.
  EXPECT_EQ(log.count("[N] notify hub not reachable — pull-only, retry in 60s"), 2u);
  EXPECT_FALSE(registration(a.client->session_id()));

  ASSERT_TRUE(bob.client->file_write("Proj/report.txt", "v2 from bob"));
  auto elapsed = Clock::Duration::zero();
  for (Clock::Duration d = sync::kTick; slurp(a.local("bob/Proj/report.txt")) != "v2 from bob"; d = engine.next()) {
    elapsed += d;
    // With no hub events, only the periodic full pull brings the change, so it cannot arrive
    // before kFullPullPeriod; 11s bounds how late it may be.
    ASSERT_LE(elapsed, 11s) << "no full pull";
    engine.release(d);
  }
  EXPECT_GE(elapsed, sync::kFullPullPeriod);
}

TEST_F(HubEnv, UndecodableSessionDataWarnsAndRegistersAgainAfterFiveSeconds) {
  // A single request reply whose events record holds base64 that cannot be decoded.
  fault("request", 1, 200, false,
        "<tolma><sessionDataGet id=\"1\" status=\"done\"><record " + proto::EVENTS_MARK.str() +
            "<base64>!!!!</base64></record></sessionDataGet></tolma>");
  LogCapture log;
  auto clock = manual_clock();
  Pump pump(clock);
  start_notify(alice, clock);
  // Registered, read at once, failed: five one-second pauses, pull-only.
  for (int i = 0; i < notify_client::kRetryPauseSeconds; ++i) {
    EXPECT_EQ(pump.next(), 1s);
    EXPECT_FALSE(alice.engine->push_active()->load());
    EXPECT_EQ(log.count("[N] registered account=alice"), 1u);
    pump.release(1s);
  }
  EXPECT_TRUE(log.has("[N] poll failed: base64 decode: invalid symbol or padding (will re-register)"));
  // Then a new registration and a normal read.
  EXPECT_EQ(pump.next(), notify_client::kTick);
  EXPECT_EQ(log.count("[N] registered account=alice"), 2u);
  EXPECT_TRUE(alice.engine->push_active()->load());
  EXPECT_EQ(log.count("[N] poll failed"), 1u);
}

TEST_F(HubEnv, KilledSessionIsReplacedRearmedAndRegisteredAgain) {
  auto scanner = std::make_shared<RecordingScanner>();
  start_event_loop(alice, scanner);
  start_notify(alice);
  ASSERT_TRUE(wait_until([&] { return alice.engine->push_active()->load(); }));
  const std::string old_session = alice.client->session_id();
  const auto old_generation = alice.client->session_generation();
  ASSERT_TRUE(registration(old_session));

  // kill returns how many of alice's sessions were ended: her one session.
  EXPECT_EQ(server->service().kill("alice"), 1u);
  ASSERT_TRUE(wait_until([&] { return alice.client->session_generation() > old_generation; }));
  const std::string new_session = alice.client->session_id();
  ASSERT_FALSE(new_session.empty());
  EXPECT_NE(new_session, old_session);
  // Exactly one new login, not several in a row.
  EXPECT_EQ(alice.client->session_generation(), old_generation + 1);
  ASSERT_TRUE(wait_until([&] { return registration(new_session).has_value(); }));
  // The hub drops the old session's registration and registers the new one.
  EXPECT_FALSE(registration(old_session));
  ASSERT_TRUE(wait_until([&] { return !scanner->events().empty(); }));
  // The scanner hears only new_session among its events.
  EXPECT_EQ(scanner->events(), std::vector<std::string>{"new_session"});
  // Mailbox folders for the new session show that the event loop armed its watches again.
  EXPECT_FALSE(server->service().events().mailbox_folders(new_session).empty());
}

TEST_F(HubEnv, PollFailuresBackOffAndASuccessResetsTheCount) {
  // Five failing polls, then one good reply with nothing in it, then one more failure: seven in
  // all, which remaining() counts down.
  fault("poll", 5, 500);
  fault("poll", 1, 200, false, "<tolma><events respSeq=\"17\"><TOLMA/></events></tolma>");
  fault("poll", 1, 500);
  auto remaining = [&] {
    int n = 0;
    for (const auto& f : server->service().faults().snapshot()) n += f.count;
    return n;
  };
  auto clock = manual_clock();
  Pump pump(clock);
  auto scanner = std::make_shared<RecordingScanner>();
  const auto loop = start_event_loop(alice, scanner, clock);
  // The one-second sleeps between polls, counted per run of failures.
  std::vector<std::pair<int, int>> runs;  // faults left, sleeps
  // 4 + 8 + 16 + 30 + 30 + 4 = 92 one-second sleeps. Each sleep is grouped by how many faults were
  // left when it began, so each group is the pause after one poll.
  for (int total = 0; total < 4 + 8 + 16 + 30 + 30 + 4; ++total) {
    EXPECT_EQ(pump.next(), 1s);
    const int left = remaining();
    if (runs.empty() || runs.back().first != left) runs.emplace_back(left, 0);
    ++runs.back().second;
    pump.release(1s);
  }
  // Pauses after successive failures double, 4, 8, 16, and stop at 30. The good reply (1 left) is
  // followed by a poll at once with no sleep, and it resets the count, so the last failure pauses
  // 4 again.
  EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{6, 4}, {5, 8}, {4, 16}, {3, 30}, {2, 30}, {0, 4}}));
  // The empty reply brought no events, so the only hook called is the periodic check.
  EXPECT_EQ(scanner->calls(), std::vector<std::string>{"periodic"});  // the one reply
  // Now in a real long poll: the stop flag abandons it.
  ASSERT_TRUE(wait_until([&] { return server->service().events().parked() == 1; }));
  stop->store(true);
  // The loop must leave the parked poll within 1.5 s of the stop flag.
  EXPECT_TRUE(ended_within(loop, 1500ms));
}

// --- Event kinds ------------------------------------------------------------------

TEST_F(HubEnv, ReplyKindsReachTheirReceiversInOrderAndAreAcknowledged) {
  const std::string sid = alice.client->session_id();
  auto& streams = server->service().events();
  // All three events are queued before the loop starts, so its first poll gets them in one reply.
  streams.push(sid, R"(<mailboxChanged mailbox="INBOX" folders="INBOX,inbox-shares" UID="1"/>)");
  streams.push(sid, R"(<taskEvent taskId="t-1" taskName="accessRightsHelper" eventName="reportSearchResult">{}</taskEvent>)");
  streams.push(sid, R"(<sessionDataModified name="hubEvents"/>)");
  auto scanner = std::make_shared<RecordingScanner>();
  auto loop = locks::LockManager::create(alice.client);
  loop->set_invite_scanner(scanner);
  loop->set_session_data_callback(session_data);
  start([loop, stop = stop] { loop->run_event_loop(stop); });

  ASSERT_TRUE(wait_until([&] { return session_data->load(); }));
  // The periodic check, then the mailbox and task hooks in the order the events were pushed; the
  // session-data event sets the flag.
  EXPECT_EQ(scanner->calls(), (std::vector<std::string>{"periodic", "inbox", "task"}));
  // The reply's sequence was acknowledged: nothing is delivered twice.
  ASSERT_TRUE(wait_until([&] { return server->service().events().parked() == 1; }));
  EXPECT_EQ(scanner->calls().size(), 3u);

  // Without a scanner, mailbox events go nowhere; session data still counts.
  loop->set_invite_scanner(nullptr);
  session_data->store(false);
  streams.push(sid, R"(<mailboxChanged mailbox="INBOX" folders="INBOX" UID="2"/>)");
  streams.push(sid, R"(<sessionDataModified name="hubEvents"/>)");
  ASSERT_TRUE(wait_until([&] { return session_data->load(); }));
  EXPECT_EQ(scanner->calls().size(), 3u);
}

// --- Stopping -------------------------------------------------------------------

TEST_F(HubEnv, BothLoopsEndWithinASecondOfTheStopFlagAndUnregister) {
  LogCapture log;
  const auto events = start_event_loop(alice);
  const auto notify = start_notify(alice);
  ASSERT_TRUE(wait_until([&] { return alice.engine->push_active()->load(); }));
  // Waits until the event loop is blocked in a long poll, so stopping must also abandon that poll.
  ASSERT_TRUE(wait_until([&] { return server->service().events().parked() == 1; }));
  const std::string sid = alice.client->session_id();
  ASSERT_TRUE(registration(sid));

  const auto asked = std::chrono::steady_clock::now();
  stop->store(true);
  EXPECT_TRUE(ended_within(events, 1s));
  EXPECT_TRUE(ended_within(notify, 1s));
  // Both loops together, not only each one alone, must finish within 1.2 s of the request to stop.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1200ms);
  // On exit the client turns push mode off and removes its registration.
  EXPECT_FALSE(alice.engine->push_active()->load());
  EXPECT_FALSE(registration(sid));
  EXPECT_TRUE(log.has("[N] worker exiting"));
}

// --- The hub exchanges on the wire ----------------------------------------------

TEST(HubWire, RegisterAckAndUnregisterBodiesAndRegisterFailures) {
  struct Case {
    int status;
    std::string body;
    std::expected<std::uint64_t, std::string> want;
  } cases[] = {
      {200, R"({"startSeq":10})", 10u},
      {200, R"({"other":1})", 0u},
      {200, R"({"startSeq":-3})", 0u},
      {200, R"({"startSeq":2.5})", 0u},
      {404, "no such hub", std::unexpected("hub /register 404 Not Found: no such hub")},
      {503, "", std::unexpected("hub /register 503 Service Unavailable: ")},
      {200, "not json", std::unexpected("hub /register parse: ")},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so exchanges() holds only that case's request.
    ScriptedHttp hub([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto client = tolma::TolmaClient::create(hub.url());
    auto push = std::make_shared<std::atomic<bool>>(false);
    auto nc = NotifyClient::create(client, "alice", push);
    auto got = nc->register_with_hub({"bob", "carol"});
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().starts_with(c.want.error())) << got.error();
    }
    const auto seen = hub.exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/tolma/notify-hub/api/v1/register");
    EXPECT_EQ(seen[0].content_type, "application/json");
    // The session id is empty because this client never logged in; the extra accounts keep the
    // order they were given in.
    EXPECT_EQ(seen[0].body, R"({"account":"alice","extraAccounts":["bob","carol"],"sessionId":""})");
  }

  ScriptedHttp hub([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  auto nc = NotifyClient::create(tolma::TolmaClient::create(hub.url()), "alice",
                                 std::make_shared<std::atomic<bool>>(false));
  // The probe is a GET on the health path; a 2xx reply with "{}" counts as reachable.
  EXPECT_TRUE(nc->probe());
  nc->ack(42);
  nc->unregister();
  const auto seen = hub.exchanges();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/tolma/notify-hub/api/v1/health");
  EXPECT_EQ(seen[1].path, "/tolma/notify-hub/api/v1/ack");
  // The acknowledgement carries the highest handled sequence as lastSeq.
  EXPECT_EQ(seen[1].body, R"({"lastSeq":42,"sessionId":""})");
  EXPECT_EQ(seen[2].path, "/tolma/notify-hub/api/v1/unregister");
  EXPECT_EQ(seen[2].body, R"({"sessionId":""})");
}

TEST(HubWire, DispatchHandsOnOnlyEventsAboveTheAcknowledgedOne) {
  // No hub listens: the acknowledgement fails, and still counts.
  LogCapture log;
  auto nc = NotifyClient::create(tolma::TolmaClient::create("http://127.0.0.1:9"), "alice",
                                 std::make_shared<std::atomic<bool>>(false));
  std::vector<std::uint64_t> handed;
  auto handler = [&](const HubEvent& e) {
    // Each payload carries its own sequence number as "n", so `handed` lists which events reached
    // the handler and in what order.
    handed.push_back(std::get<notify_client::OtherEvent>(e).payload["n"].get<std::uint64_t>());
  };
  std::vector<nlohmann::json> batch;
  for (const char* text : {R"({"seq":8,"kind":"k","payload":{"n":8}})", R"({"seq":11,"kind":"k","payload":{"n":11}})",
                           R"({"seq":10,"kind":"k","payload":{"n":10}})", R"({"seq":9,"kind":"k","payload":{"n":9}})",
                           R"({"seq":-12,"kind":"k","payload":{"n":12}})", R"({"seq":12.5,"kind":"k","payload":{"n":12}})",
                           R"({"kind":"k","payload":{"n":13}})"})
    batch.push_back(nlohmann::json::parse(text));
  // Registration said 10 comes next: 9 counts as acknowledged.
  EXPECT_EQ(nc->dispatch(batch, 9, handler), 11u);
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{11, 10}));
  // The failed acknowledgement is only logged; dispatch still returns 11.
  EXPECT_TRUE(log.has("[N] /ack(11) failed (non-fatal): "));
  // Nothing new: no handler call and no acknowledgement.
  handed.clear();
  // With 11 acknowledged, nothing is newer: the result stays 11 and no acknowledgement is sent, so
  // the log still holds one.
  EXPECT_EQ(nc->dispatch(batch, 11, handler), 11u);
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(log.count("[N] /ack("), 1u);
  // A start sequence of 0: every numbered event counts.
  EXPECT_EQ(nc->dispatch(batch, 0, handler), 11u);
  EXPECT_EQ(handed, (std::vector<std::uint64_t>{8, 11, 10, 9}));
}

TEST_F(HubEnv, LockHandlerFeedsTheLockManagerAndSignalsTheMenu) {
  auto handler = notify_client::make_event_handler(alice.engine, alice.locks, locks_changed);
  const auto row = [](const char* owner) {
    // One lock row, dumped to a JSON string, whose expiry lies far ahead.
    return nlohmann::json::array({{{"owner", owner}, {"expires", "20991231T000000Z"}}}).dump();
  };
  // Builds one entry of the event; leaving out the path makes an entry the handler skips.
  const auto entry = [](std::optional<std::string> path, nlohmann::json locks) {
    auto e = nlohmann::json::object();
    if (path) e["path"] = *path;
    e["locks"] = std::move(locks);
    return e;
  };
  // The owner of each lock comes from its row, not from the event: b.odt in bob's event is locked
  // by carol.
  LockEvent locked{"bob",
                   nlohmann::json::array({entry("~bob/a.odt", row("bob")), entry(std::nullopt, row("bob")),  // no path: skipped
                                          entry("~bob/b.odt", row("carol"))}),
                   nlohmann::json::array(), false};
  handler(locked);
  // exchange(false) checks that the flag was set and clears it for the next step.
  EXPECT_TRUE(locks_changed->exchange(false));
  EXPECT_EQ(alice.locks->locked_by_other("~bob/a.odt")->owner, "bob");
  EXPECT_EQ(alice.locks->locked_by_other("~bob/b.odt")->owner, "carol");

  // A lock list that does not parse is an empty one: an unlock.
  handler(LockEvent{"bob", nlohmann::json::array({entry("~bob/a.odt", "{not json"), entry("~bob/b.odt", 5)}),
                    nlohmann::json::array(), false});
  EXPECT_TRUE(locks_changed->exchange(false));
  EXPECT_FALSE(alice.locks->locked_by_other("~bob/a.odt"));
  EXPECT_FALSE(alice.locks->locked_by_other("~bob/b.odt"));

  // Nothing named: no lock work at all.
  handler(LockEvent{"bob", nlohmann::json::array(), nlohmann::json::array(), false});
  handler(notify_client::OtherEvent{"presence", "bob", nlohmann::json::object()});
  EXPECT_FALSE(locks_changed->load());
}

}  // namespace
}  // namespace pelm::test_support
