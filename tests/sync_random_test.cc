// A seeded randomized run of two accounts against tolma-server: alice and
// bob each sync their own tree and a folder the other shares with them
// (read-write both ways). People change files locally (seen by the watcher,
// or not: while their engine is stopped or when events are lost) and
// directly on the server's disk; engines are stopped and started; passes
// meet dropped connections, dead sessions and server errors. After a quiet
// end both sides agree with the server, and every version somebody wrote
// and nobody knowingly replaced or deleted still exists: as a local file, a
// server file, or in "not uploaded".
//
// PELM_RANDOM_SEED=n runs that one seed; PELM_RANDOM_SEEDS=n runs seeds 1..n;
// PELM_RANDOM_STEPS=n changes the steps per seed. Each run prints its seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "common/fs.h"
#include "file_locks/file_locks.h"
#include "progress/progress.h"
#include "server.h"
#include "state/state.h"
#include "support/engine_env.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"
#include "sync/remote.h"
#include "sync/sync.h"
#include "tolma/tolma.h"

namespace pelm::test_support {
namespace {

using namespace std::chrono_literals;
using Contents = std::map<std::string, std::string>;  // relative path → bytes

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Every regular file below `root` by relative path; `skip` names top-level
// entries left out.
Contents files_below(const fs::path& root, const std::set<std::string>& skip = {}) {
  Contents out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (skip.contains(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (it->path().filename().string().starts_with(common::kTempPrefix)) continue;
    out[rel] = slurp(it->path());
  }
  return out;
}

// One account on one device.
struct Person {
  std::string user, password;
  fs::path folder, db;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<tolma::TolmaClient> client;
  std::shared_ptr<sync::Remote> remote;
  std::shared_ptr<state::SyncState> state;
  progress::SharedProgress progress;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<file_locks::FileLockManager> locks;
  std::shared_ptr<sync::SyncEngine> engine;  // empty while stopped
  // Local folders this person writes in: the own tree and the subscription.
  std::vector<std::string> places;
};

class RandomWorld {
 public:
  RandomWorld(std::uint64_t seed, std::uint64_t steps) : rng_(seed), steps_(steps) {}

  void run() {
    set_up();
    for (std::uint64_t i = 0; i < steps_ && !::testing::Test::HasFatalFailure(); ++i) step();
    quiesce();
    check();
  }

 private:
  // --- Setting up -----------------------------------------------------------

  void set_up() {
    tolma_server::ServerOptions opt;
    opt.data_dir = dir_.path() / "server";
    opt.users = {{"alice", "secret", ""}, {"bob", "hunter2", ""}};
    opt.disk_scan_interval = 0ms;
    server_ = std::make_unique<tolma_server::TolmaServer>(std::move(opt));
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error();
    for (const auto& [owner, path] : {std::pair{"alice", "Shared"}, std::pair{"bob", "BobShared"}})
      common::create_dirs(on_server(owner, path));
    ASSERT_TRUE(server_->service().grant("alice", "Shared", "bob", "lrwd"));
    ASSERT_TRUE(server_->service().subscribe("bob", "~alice/Shared"));
    ASSERT_TRUE(server_->service().grant("bob", "BobShared", "alice", "lrwd"));
    ASSERT_TRUE(server_->service().subscribe("alice", "~bob/BobShared"));

    alice_.user = "alice";
    alice_.password = "secret";
    alice_.places = {"A", "A/Sub", "Shared", "Shared/In", "bob/BobShared", "bob/BobShared/In"};
    bob_.user = "bob";
    bob_.password = "hunter2";
    bob_.places = {"B", "B/Sub", "BobShared", "BobShared/In", "alice/Shared", "alice/Shared/In"};
    for (Person* p : {&alice_, &bob_}) {
      p->folder = dir_.path() / ("sync-" + p->user);
      p->db = dir_.path() / ("state-" + p->user + ".db");
      common::create_dirs(p->folder);
      p->client = tolma::TolmaClient::create(server_->url(), p->clock);
      ASSERT_TRUE(p->client->login(p->user, p->password));
      p->remote = sync::tolma_remote(p->client);
      p->state = state::SyncState::open(p->db);
      p->progress = progress::new_shared(p->clock);
      p->locks = file_locks::FileLockManager::create(p->remote, p->clock);
      start(*p);
    }
  }

  fs::path on_server(const std::string& owner, std::string_view path) const {
    return dir_.path() / "server" / "accounts" / owner / "files" / path;
  }

  // --- Randomness -------------------------------------------------------------

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <typename T>
  const T& one_of(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::string fresh_content(std::string_view who, std::string_view where) {
    std::string c = fmt::format("v{} by {} at {}\n", ++versions_, who, where);
    // Now and then a longer one, so sizes differ as well as contents.
    if (chance(30)) c += std::string(pick(200), 'x');
    live_.insert(c);
    return c;
  }
  // A person replaced or deleted this content having seen it.
  void discard(const fs::path& file) {
    if (auto c = common::read_file(file)) live_.erase(*c);
  }

  // --- Engines --------------------------------------------------------------

  void start(Person& p) {
    p.engine = sync::SyncEngine::create(p.remote, p.state, p.folder, p.progress, "", {}, p.clock, p.runner);
    p.engine->set_file_lock_mgr(p.locks);
    auto stop = std::make_shared<std::atomic<bool>>(true);
    p.engine->run(stop);  // the start phase only
    log("start " + p.user);
  }

  void pass(Person& p) {
    if (!p.engine) return;
    log("pass " + p.user);
    if (!p.remote->is_connected() && !p.remote->try_relogin()) return;
    p.engine->push_local();
    (void)p.engine->pull_remote("");
    if (chance(20)) (void)p.engine->refresh_subscriptions();
    for (const auto& s : p.engine->subscriptions_snapshot()) (void)p.engine->pull_subscription(s);
  }

  // A change as the watcher reports it (nothing while the engine is
  // stopped, and now and then nothing because events were lost).
  void report(Person& p, const std::string& rel) {
    if (!p.engine || chance(5)) return;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p.folder / rel, ec)))
      p.engine->on_local_deleted(rel);
    else if (p.state->get(p.engine->local_rel_to_pelm(rel)))
      p.engine->on_local_modified(rel);
    else
      p.engine->on_local_created(rel);
  }

  // --- Steps ----------------------------------------------------------------

  std::vector<std::string> local_files(Person& p) {
    std::vector<std::string> out;
    for (const auto& [rel, _] : files_below(p.folder, {std::string(sync::kNotUploaded)})) {
      for (const auto& place : p.places)
        if (sync::parent_of(rel) == place) out.push_back(rel);
    }
    return out;
  }

  void step() {
    Person& p = chance(50) ? alice_ : bob_;
    const std::size_t what = pick(100);
    // The clock moves on by more than the download mark lasts, mostly.
    if (chance(80)) p.clock->advance(6s);
    if (what < 22) return local_write(p);
    if (what < 30) return local_delete(p);
    if (what < 36) return local_rename(p);
    if (what < 39) return local_delete_folder(p);
    if (what < 46) return server_write();
    if (what < 50) return server_delete();
    if (what < 53) return server_rename();
    if (what < 58) {
      if (p.engine) {
        p.engine.reset();
        log("stop " + p.user);
      } else {
        start(p);
      }
      return;
    }
    if (what < 62) {
      if (p.engine) p.engine->scan_local();
      return;
    }
    if (what < 75) inject_faults();
    pass(p);
  }

  void local_write(Person& p) {
    const std::string rel = fmt::format("{}/{}", one_of(p.places), one_of(names_));
    const fs::path file = p.folder / rel;
    discard(file);
    spit(file, fresh_content(p.user, rel));
    log("write " + p.user + " " + rel);
    report(p, rel);
  }

  void local_delete(Person& p) {
    const auto files = local_files(p);
    if (files.empty()) return;
    const std::string rel = one_of(files);
    discard(p.folder / rel);
    fs::remove(p.folder / rel);
    log("delete " + p.user + " " + rel);
    report(p, rel);
  }

  void local_rename(Person& p) {
    const auto files = local_files(p);
    if (files.empty()) return;
    const std::string from = one_of(files);
    const std::string to = fmt::format("{}/{}", one_of(p.places), one_of(names_));
    if (from == to) return;
    discard(p.folder / to);  // a name that is taken is replaced knowingly
    common::create_dirs((p.folder / to).parent_path());
    fs::rename(p.folder / from, p.folder / to);
    log("rename " + p.user + " " + from + " -> " + to);
    report(p, from);
    report(p, to);
  }

  void local_delete_folder(Person& p) {
    // Folders inside the trees, never a shared folder itself.
    const std::vector<std::string> folders =
        p.user == "alice" ? std::vector<std::string>{"A", "A/Sub", "Shared/In", "bob/BobShared/In"}
                          : std::vector<std::string>{"B", "B/Sub", "BobShared/In", "alice/Shared/In"};
    const std::string rel = one_of(folders);
    const Contents inside = files_below(p.folder / rel);
    for (const auto& [file, _] : inside) discard(p.folder / rel / file);
    std::error_code ec;
    fs::remove_all(p.folder / rel, ec);
    log("delete folder " + p.user + " " + rel);
    // Removed: its files are reported first; moved away: only the folder.
    if (chance(50))
      for (const auto& [file, _] : inside) report(p, rel + "/" + file);
    report(p, rel);
  }

  std::pair<std::string, std::string> server_place() { return one_of(server_places_); }

  std::vector<std::pair<std::string, std::string>> server_files() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* owner : {"alice", "bob"})
      for (const auto& [rel, _] : files_below(on_server(owner, ""), {".stage"})) out.emplace_back(owner, rel);
    return out;
  }

  void server_write() {
    const auto [owner, place] = server_place();
    const std::string rel = fmt::format("{}/{}", place, one_of(names_));
    discard(on_server(owner, rel));
    spit(on_server(owner, rel), fresh_content("disk", owner + ":" + rel));
    log("server write " + owner + ":" + rel);
  }

  void server_delete() {
    const auto files = server_files();
    if (files.empty()) return;
    const auto& [owner, rel] = one_of(files);
    discard(on_server(owner, rel));
    fs::remove(on_server(owner, rel));
    log("server delete " + owner + ":" + rel);
  }

  void server_rename() {
    const auto files = server_files();
    if (files.empty()) return;
    const auto [owner, from] = one_of(files);
    std::vector<std::string> places;
    for (const auto& [o, place] : server_places_)
      if (o == owner) places.push_back(place);
    const std::string to = fmt::format("{}/{}", one_of(places), one_of(names_));
    if (from == to) return;
    discard(on_server(owner, to));
    common::create_dirs(on_server(owner, to).parent_path());
    fs::rename(on_server(owner, from), on_server(owner, to));
    log("server rename " + owner + ":" + from + " -> " + to);
  }

  void inject_faults() {
    if (chance(15)) {
      const char* who = chance(50) ? "alice" : "bob";
      server_->service().kill(who);
      log(std::string("kill sessions of ") + who);
      return;
    }
    static const std::vector<std::string> kinds = {"request", "upload", "download", "any"};
    tolma_server::Fault f;
    f.kind = one_of(kinds);
    f.count = static_cast<int>(1 + pick(3));
    if (chance(50))
      f.drop = true;
    else
      f.status = chance(50) ? 503 : 500;
    log(fmt::format("fault {} x{} {}", f.kind, f.count, f.drop ? "drop" : std::to_string(f.status)));
    server_->service().faults().push(f);
  }

  // --- The end ----------------------------------------------------------------

  void quiesce() {
    server_->service().faults().clear();
    // A restart: its repair download brings back files whose deletion no
    // event reported.
    for (Person* p : {&alice_, &bob_}) start(*p);
    for (int round = 0; round < 4; ++round) {
      for (Person* p : {&alice_, &bob_}) {
        p->clock->advance(10s);
        if (!p->remote->is_connected()) {
          ASSERT_TRUE(p->remote->try_relogin());
        }
        p->engine->scan_local();  // the hourly scan finds what events missed
        (void)p->engine->refresh_subscriptions();
        pass(*p);
      }
    }
  }

  // What the person's sync folder must hold: the own storage, and the
  // shared folder of the other account under the owner's name.
  Contents expected(const Person& p) const {
    const std::string other = p.user == "alice" ? "bob" : "alice";
    const std::string shared = p.user == "alice" ? "BobShared" : "Shared";
    Contents out = files_below(on_server(p.user, ""), {".stage"});
    for (auto& [rel, bytes] : files_below(on_server(other, shared)))
      out[other + "/" + shared + "/" + rel] = bytes;
    return out;
  }

  // The server folder a local folder of `p` mirrors.
  fs::path server_folder(const Person& p, std::string_view local_dir) const {
    const std::string other = p.user == "alice" ? "bob" : "alice";
    const std::string shared = p.user == "alice" ? "BobShared" : "Shared";
    const std::string prefix = other + "/" + shared;
    if (sync::is_at_or_below(local_dir, prefix))
      return on_server(other, shared + std::string(local_dir.substr(prefix.size())));
    return on_server(p.user, local_dir);
  }

  void check() {
    for (const Person* p : {&alice_, &bob_}) {
      Contents local = files_below(p->folder, {std::string(sync::kNotUploaded)});
      const Contents wanted = expected(*p);
      // A listing with no entries never removes anything (it may be a
      // partial answer), so the last files of a folder emptied on the
      // server stay locally.
      std::erase_if(local, [&](const auto& item) {
        if (wanted.contains(item.first)) return false;
        const fs::path there = server_folder(*p, sync::parent_of(item.first));
        std::error_code ec;
        return !fs::exists(there, ec) || fs::is_empty(there, ec);
      });
      EXPECT_EQ(local, wanted) << p->user << "'s folder disagrees with the server\n" << rows(*p) << history_;
      EXPECT_EQ(p->state->pending_count(), 0u) << p->user << " still has pending changes\n" << rows(*p) << history_;
    }
    std::set<std::string> everywhere;
    for (const Person* p : {&alice_, &bob_})
      for (auto& [_, bytes] : files_below(p->folder)) everywhere.insert(bytes);
    for (const char* owner : {"alice", "bob"})
      for (auto& [_, bytes] : files_below(on_server(owner, ""), {".stage"})) everywhere.insert(bytes);
    for (const auto& version : live_)
      EXPECT_TRUE(everywhere.contains(version)) << "lost: " << version << history_;
  }

  void log(const std::string& line) { history_ += "\n  " + line; }

  static std::string rows(const Person& p) {
    std::string out = "rows of " + p.user + ":";
    for (const auto& r : p.state->get_all())
      out += fmt::format("\n  {} {} {} {}", r.path, r.state, r.modified.value_or("-"),
                         r.hash.value_or("-").substr(0, 8));
    return out;
  }

  TempDir dir_;
  std::unique_ptr<tolma_server::TolmaServer> server_;
  Person alice_, bob_;
  std::mt19937_64 rng_;
  std::uint64_t steps_;
  std::uint64_t versions_ = 0;
  std::set<std::string> live_;  // versions nobody chose to discard
  std::string history_;         // what happened, for the failure message
  const std::vector<std::string> names_ = {"a.txt", "b.txt", "c.txt"};
  const std::vector<std::pair<std::string, std::string>> server_places_ = {
      {"alice", "A"}, {"alice", "A/Sub"}, {"alice", "Shared"},    {"alice", "Shared/In"},
      {"bob", "B"},   {"bob", "B/Sub"},   {"bob", "BobShared"}, {"bob", "BobShared/In"},
  };
};

void run_seed(std::uint64_t seed) {
  const std::uint64_t steps = env_number("PELM_RANDOM_STEPS", 80);
  std::cout << "[ random   ] seed " << seed << ", " << steps << " steps" << std::endl;
  SCOPED_TRACE(fmt::format("seed {} (rerun with PELM_RANDOM_SEED={})", seed, seed));
  RandomWorld(seed, steps).run();
}

TEST(SyncRandom, SeededRunsLoseNothing) {
  if (const auto one = env_number("PELM_RANDOM_SEED", 0); one != 0) return run_seed(one);
  const std::uint64_t n = env_number("PELM_RANDOM_SEEDS", 5);
  for (std::uint64_t seed = 1; seed <= n && !HasFailure(); ++seed) run_seed(seed);
}

// Seeds that once failed, each for the fault it found.

// The start-up scan ran before the subscribed folders were known, so a
// file in another user's folder was uploaded as an own file; and a new
// file gone before its push became a synced row that adopted a server file
// of the same name without downloading it.
TEST(SyncRandom, Seed2ScanWaitsForSubscriptionsAndVanishedNewFilesLeaveNoRow) { run_seed(2); }

// A file edited and then deleted while the program was stopped stayed
// "modified" forever, its deletion never pushed.
TEST(SyncRandom, Seed4EditedThenDeletedOfflineIsADeletion) { run_seed(4); }

// A file moved over another one on the server keeps its older stamp; only
// newer stamps were downloaded, so the other side never saw it.
TEST(SyncRandom, Seed22AnOlderFileMovedOverOnTheServerIsFetched) { run_seed(22); }

}  // namespace
}  // namespace pelm::test_support
