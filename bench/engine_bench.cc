// Whole passes of the sync engine against tolma-server on loopback: the
// initial pull of 10,000 files of 4 KiB in 100 folders, a full pull when
// nothing changed (wall and CPU time of this process), a push of 1,000 new
// files, and the pull and push of one 1 GiB file (MB/s and this process's
// peak resident memory, which stays flat because transfers stream).
//
// The server runs in a forked child so that the figures of this process are
// the engine's and the client's alone. Each benchmark runs once; figures are
// reported as counters and never fail.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_server.h"
#include "common/fs.h"
#include "progress/progress.h"
#include "server.h"
#include "state/state.h"
#include "sync/remote.h"
#include "sync/sync.h"
#include "tolma/tolma.h"

namespace fs = std::filesystem;
using namespace pelm;

namespace {

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Resets the peak resident set to the current one (Linux "clear_refs" 5).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


// The server child: data in a temporary directory, account "bench".
class ChildServer : public pelm::bench::ChildServer {
 public:
  ChildServer()
      : pelm::bench::ChildServer([](tolma_server::ServerOptions& opt) {
          opt.users = {{"bench", "pw", "Bench"}};
          opt.max_upload = 2ull << 30;
        }) {}
  fs::path files() const { return files_of("bench"); }
};

// One engine on a fresh sync folder and store.
struct Engine {
  explicit Engine(const ChildServer& server, const std::string& name) {
    folder = server.dir() / ("sync-" + name);
    common::create_dirs(folder);
    client = tolma::TolmaClient::create(server.url());
    ok = client->login("bench", "pw").has_value();
    state = state::SyncState::open(server.dir() / (name + ".db"));
    engine = sync::SyncEngine::create(sync::tolma_remote(client), state, folder, progress::new_shared(), "", {});
  }
  fs::path folder;
  std::shared_ptr<tolma::TolmaClient> client;
  std::shared_ptr<state::SyncState> state;
  std::shared_ptr<sync::SyncEngine> engine;
  bool ok = false;
};

void write_file(const fs::path& p, const std::string& bytes) {
  common::create_dirs(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A file of `bytes` bytes written in 1 MiB blocks of varying content.
void write_big(const fs::path& p, std::uint64_t bytes) {
  common::create_dirs(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0, n = 0; done < bytes; done += block.size(), ++n) {
    block[0] = static_cast<char>(n);
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
}

void BM_PullAndUnchangedPull(benchmark::State& st) {
  ChildServer server;
  if (!server.ok()) return st.SkipWithError("server did not start");
  const std::string content(4096, 'p');
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 100; ++f)
      write_file(server.files() / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin"), content);
  Engine e(server, "pull");
  if (!e.ok) return st.SkipWithError("login failed");
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto n = e.engine->pull_remote("");
    const double initial = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n || *n != 10000) return st.SkipWithError("initial pull failed");
    const double cpu0 = cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    auto again = e.engine->pull_remote("");
    const double unchanged = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    if (!again || *again != 0) return st.SkipWithError("unchanged pull changed something");
    st.counters["initial_files_per_s"] = 10000 / initial;
    st.counters["initial_s"] = initial;
    st.counters["unchanged_wall_s"] = unchanged;
    st.counters["unchanged_cpu_s"] = cpu;
  }
}
BENCHMARK(BM_PullAndUnchangedPull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Push1000(benchmark::State& st) {
  ChildServer server;
  if (!server.ok()) return st.SkipWithError("server did not start");
  Engine e(server, "push");
  if (!e.ok) return st.SkipWithError("login failed");
  const std::string content(4096, 'u');
  fs::create_directories(e.folder / "new");
  e.engine->on_local_created("new");
  for (int f = 0; f < 1000; ++f) {
    const std::string rel = "new/f" + std::to_string(f) + ".bin";
    write_file(e.folder / rel, content);
    e.engine->on_local_created(rel);
  }
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto n = e.engine->push_local();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n != 1000) return st.SkipWithError("push incomplete");
    st.counters["files_per_s"] = 1000 / s;
    st.counters["wall_s"] = s;
  }
}
BENCHMARK(BM_Push1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OneGiB(benchmark::State& st) {
  constexpr std::uint64_t kSize = 1ull << 30;
  ChildServer server;
  if (!server.ok()) return st.SkipWithError("server did not start");
  write_big(server.files() / "big.bin", kSize);
  Engine e(server, "big");
  if (!e.ok) return st.SkipWithError("login failed");
  for (auto _ : st) {
    reset_peak_rss();
    const long base = peak_rss_kib();
    auto t0 = std::chrono::steady_clock::now();
    auto n = e.engine->pull_remote("");
    const double pull = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n || *n != 1) return st.SkipWithError("pull failed");
    const long pull_peak = peak_rss_kib() - base;

    write_big(e.folder / "up.bin", kSize);
    e.engine->on_local_created("up.bin");
    reset_peak_rss();
    const long base2 = peak_rss_kib();
    t0 = std::chrono::steady_clock::now();
    const auto pushed = e.engine->push_local();
    const double push = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (pushed != 1) return st.SkipWithError("push failed");
    const long push_peak = peak_rss_kib() - base2;
    st.counters["pull_MB_per_s"] = kSize / 1e6 / pull;
    st.counters["push_MB_per_s"] = kSize / 1e6 / push;
    st.counters["pull_peak_rss_growth_MiB"] = pull_peak / 1024.0;
    st.counters["push_peak_rss_growth_MiB"] = push_peak / 1024.0;
  }
}
BENCHMARK(BM_OneGiB)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
