// How fast another user's change reaches this client: bob uploads a new
// version of a file in his folder shared with alice, and the time until
// alice's local copy holds it is taken, with the notify hub (50 samples,
// median and worst) and without it (pull-only, bounded by the engine's full
// pull every 10 s; a few samples). Alice runs the whole client stack of the
// application on real time: engine, server event loop, notify hub client and
// file lock manager. A third figure is the idle cost of the event loop and
// the notify hub client together, in CPU seconds per minute, measured on
// their own threads while nothing happens.
//
// The server runs in a forked child (child_server.h). Figures are counters;
// nothing here fails.
#include <pthread.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "child_server.h"
#include "common/fs.h"
#include "file_locks/file_locks.h"
#include "locks/locks.h"
#include "notify_client/notify_client.h"
#include "progress/progress.h"
#include "state/state.h"
#include "sync/remote.h"
#include "sync/sync.h"
#include "tolma/tolma.h"

namespace fs = std::filesystem;
using namespace pelm;
using namespace std::chrono_literals;
using Flag = std::shared_ptr<std::atomic<bool>>;

namespace {

std::string read_all(const fs::path& p) { return common::read_file(p).value_or(""); }

void write_file(const fs::path& p, const std::string& bytes) {
  common::create_dirs(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void adjust_accounts(tolma_server::ServerOptions& opt, bool hub) {
  opt.users = {{"alice", "secret", "Alice"}, {"bob", "hunter2", "Bob"}};
  opt.hub = hub;
}

// Alice's running client, as the application assembles it.
struct Alice {
  Alice(const bench::ChildServer& server, const fs::path& dir) {
    folder = dir / "sync-alice";
    common::create_dirs(folder);
    client = tolma::TolmaClient::create(server.url());
    ok = client->login("alice", "secret").has_value();
    auto remote = sync::tolma_remote(client);
    engine = sync::SyncEngine::create(remote, state::SyncState::open(dir / "alice.db"), folder,
                                      progress::new_shared(), "", {});
    locks = file_locks::FileLockManager::create(remote);
    engine->set_file_lock_mgr(locks);
    if (client->enable_mailbox_events()) event_loop = locks::LockManager::create(client);
    notify = notify_client::NotifyClient::create(client, client->canonical_username(), engine->push_active());
  }
  void start() {
    threads.emplace_back([this] { engine->run(stop); });
    if (event_loop) {
      event_loop->set_session_data_callback(session_data);
      loop_thread = threads.size();
      threads.emplace_back([this] { event_loop->run_event_loop(stop); });
    }
    notify_thread = threads.size();
    threads.emplace_back([this] {
      notify_client::run_notify_thread(*notify, stop, session_data, engine, locks, locks_changed, finished);
    });
  }
  ~Alice() {
    stop->store(true);
    for (auto& t : threads) t.join();
  }

  fs::path folder;
  std::shared_ptr<tolma::TolmaClient> client;
  std::shared_ptr<sync::SyncEngine> engine;
  std::shared_ptr<file_locks::FileLockManager> locks;
  std::shared_ptr<locks::LockManager> event_loop;
  std::unique_ptr<notify_client::NotifyClient> notify;
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  Flag session_data = std::make_shared<std::atomic<bool>>(false);
  Flag locks_changed = std::make_shared<std::atomic<bool>>(false);
  Flag finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads;
  std::size_t loop_thread = SIZE_MAX, notify_thread = SIZE_MAX;
  bool ok = false;
};

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// bob's folder Proj with one file, shared with alice and subscribed by her.
bool share_folder(const bench::ChildServer& server, tolma::TolmaClient& bob, tolma::TolmaClient& alice) {
  write_file(server.files_of("bob") / "Proj" / "report.txt", "v0");
  return bob.set_acl("Proj", "alice", "lr") &&
         alice.file_subscribe("~bob/Proj");
}

// Upload-to-local-copy latencies in seconds, `samples` of them.
std::vector<double> measure(bool hub, int samples, benchmark::State& st) {
  bench::ChildServer server([hub](auto& opt) { adjust_accounts(opt, hub); });
  if (!server.ok()) {
    st.SkipWithError("server did not start");
    return {};
  }
  auto bob = tolma::TolmaClient::create(server.url());
  if (!bob->login("bob", "hunter2")) {
    st.SkipWithError("bob cannot log in");
    return {};
  }
  Alice alice(server, server.dir());
  if (!alice.ok || !share_folder(server, *bob, *alice.client)) {
    st.SkipWithError("set-up failed");
    return {};
  }
  alice.start();
  const fs::path local = alice.folder / "bob" / "Proj" / "report.txt";
  if (!wait_for([&] { return read_all(local) == "v0"; }, 30s) ||
      (hub && !wait_for([&] { return alice.engine->push_active()->load(); }, 10s))) {
    st.SkipWithError("alice never synced");
    return {};
  }
  const fs::path staged = server.dir() / "bob-upload.txt";
  std::vector<double> out;
  for (int i = 1; i <= samples; ++i) {
    const std::string content = "version " + std::to_string(i) + " " + std::string(1000, 'x');
    write_file(staged, content);
    const auto start = std::chrono::steady_clock::now();
    if (!bob->upload("Proj/report.txt", staged)) continue;
    if (!wait_for([&] { return read_all(local) == content; }, 30s)) continue;
    out.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Spread the next upload over the engine's and the notify loop's cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * (i % 7)));
  }
  return out;
}

void report(benchmark::State& st, std::vector<double> s) {
  if (s.empty()) return;
  std::sort(s.begin(), s.end());
  st.counters["samples"] = static_cast<double>(s.size());
  st.counters["median_s"] = s[s.size() / 2];
  st.counters["worst_s"] = s.back();
  st.counters["best_s"] = s.front();
}

void BM_ChangeReachesPeerWithHub(benchmark::State& st) {
  for (auto _ : st) report(st, measure(true, 50, st));
}

void BM_ChangeReachesPeerWithoutHub(benchmark::State& st) {
  for (auto _ : st) report(st, measure(false, 5, st));
}

void BM_IdleCostOfEventLoopAndNotifyClient(benchmark::State& st) {
  for (auto _ : st) {
    bench::ChildServer server([](auto& opt) { adjust_accounts(opt, true); });
    if (!server.ok()) return st.SkipWithError("server did not start");
    Alice alice(server, server.dir());
    if (!alice.ok || !alice.event_loop) return st.SkipWithError("set-up failed");
    alice.start();
    if (!wait_for([&] { return alice.engine->push_active()->load(); }, 10s)) return st.SkipWithError("no hub");
    std::this_thread::sleep_for(2s);  // past the start
    auto& loop = alice.threads[alice.loop_thread];
    auto& notify = alice.threads[alice.notify_thread];
    const double before = thread_cpu_seconds(loop) + thread_cpu_seconds(notify);
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    const double cpu = thread_cpu_seconds(loop) + thread_cpu_seconds(notify) - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    st.counters["cpu_s_per_min"] = cpu * 60.0 / wall;
  }
}

}  // namespace

BENCHMARK(BM_ChangeReachesPeerWithHub)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ChangeReachesPeerWithoutHub)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_IdleCostOfEventLoopAndNotifyClient)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
