// The whole application on loopback: real pelm-drive processes (each with a
// home of its own) against tolma-server in this process. Prints the time from
// a local save to the server, from another account's save to the local file
// (through the notification hub), the idle CPU, and the memory of an initial
// sync of 10,000 files. PELM_BENCH_IDLE_SECONDS shortens the idle window
// (default 300 s).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "common/fs.h"
#include "server.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "tolma/tolma.h"

namespace pelm {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using test_support::eventually;

// Creates any missing parent folders first, so a nested path such as Docs/save-0.txt can be
// written into a fresh folder; trunc replaces earlier content outright, which matters because
// callers compare the whole file with the text they wrote.
void spit(const fs::path& p, const std::string& text) {
  common::create_dirs(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// A missing or unreadable file reads as the empty string, so polling loops can compare contents
// without handling errors; none of the expected contents here is empty.
std::string slurp(const fs::path& p) { return common::read_file(p).value_or(""); }

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Takes the first line that begins with the field name and a colon, and parses the number after
  // that colon; strtol skips the leading whitespace and stops at the " kB" unit. The function
  // returns -1 if the file or field cannot be read, for example after the process has exited.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// User plus system CPU seconds of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'; skipping it and the space that follows makes field 3 the first token.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  // The counter starts at 3 so that i equals the field number in /proc/PID/stat, where 14 is utime
  // and 15 is stime, both in clock ticks. A short stream ends the loop and leaves the missing
  // values at zero.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // Ticks become seconds through the system tick rate; for example, 250 ticks at 100 ticks per
  // second is 2.5 s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

struct Stats {
  double median_ms, worst_ms;
};
// Sorts its own copy. For an even count it takes the upper middle value, so 10 samples give index
// 5, the sixth smallest. Empty input gives 0 for both figures.
Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back()};
}

class Setup {
 public:
  // Starts the in-process server with accounts alice and bob, and with the hub on or off. A failed
  // start leaves ok_ false, so callers check ok() before start().
  explicit Setup(bool hub = true) {
    tolma_server::ServerOptions opt;
    opt.data_dir = dir_.path() / "server";
    opt.users = {{"alice", "secret", "Alice"}, {"bob", "hunter2", "Bob"}};
    opt.hub = hub;
    server_ = std::make_unique<tolma_server::TolmaServer>(std::move(opt));
    ok_ = server_->start().has_value();
  }
  bool ok() const { return ok_; }
  tolma_server::TolmaServer& server() { return *server_; }
  // Points into the server's own data directory, where benchmarks seed content directly and read
  // what uploads stored.
  fs::path server_file(const std::string& account, const std::string& rel) const {
    return dir_.path() / "server/accounts" / account / "files" / rel;
  }
  // Each user gets a separate home under the temporary directory, so two pelm-drive processes
  // never share one; start() polls the log path built from it.
  fs::path home(const std::string& user) const { return dir_.path() / (user + "-home"); }
  fs::path folder(const std::string& user) const { return home(user) / "Sync"; }
  fs::path log(const std::string& user) const { return home(user) / ".local/share/kelpo/PelmDrive/pelmdrive.log"; }

  // Starts pelm-drive for an account and waits until its menu runs.
  std::unique_ptr<test_support::Child> start(const std::string& user, const std::string& password) {
    fs::create_directories(home(user));
    // The child runs with HOME set to that user's home and the XDG data, XDG config and D-Bus
    // session variables blanked; its output goes to output.txt in the same home.
    auto child = std::make_unique<test_support::Child>(
        std::vector<std::string>{PELM_DRIVE_BIN, server_->url(), user, password, folder(user).string()},
        std::map<std::string, std::string>{{"HOME", home(user).string()},
                                           {"XDG_DATA_HOME", ""},
                                           {"XDG_CONFIG_HOME", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", ""},
                                           {"NO_COLOR", "1"}},
        home(user) / "output.txt");
    // On timeout the function returns nullptr, and the unique_ptr destroys the child that was just
    // started.
    if (!eventually([&] { return slurp(log(user)).find("Ready, menu is running") != std::string::npos; }))
      return nullptr;
    return child;
  }

 private:
  // Declared before server_, so it is destroyed after it: the server goes away before its data
  // directory does.
  test_support::TempDir dir_;
  std::unique_ptr<tolma_server::TolmaServer> server_;
  bool ok_ = false;
};

// Time from writing a file in the sync folder to the server holding it.
void BM_AppLocalSaveToServer(benchmark::State& state) {
  Setup s;
  auto app = s.ok() ? s.start("alice", "secret") : nullptr;
  if (!app) return state.SkipWithError("setup failed");
  std::vector<double> ms;
  // Iterations(1) makes this body run once. Each of the ten saves has distinct content, so an
  // older file on the server cannot satisfy the comparison.
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      const std::string rel = "Docs/save-" + std::to_string(i) + ".txt";
      const std::string content = "content " + std::to_string(i);
      const auto t0 = Steady::now();
      spit(s.folder("alice") / rel, content);
      // Allows 30 s per save; one timeout abandons the remaining samples.
      if (!eventually([&] { return slurp(s.server_file("alice", rel)) == content; }, 30s))
        return state.SkipWithError("a save never reached the server");
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
  }
  const auto st = stats(ms);
  state.counters["median_ms"] = st.median_ms;
  state.counters["worst_ms"] = st.worst_ms;
  std::printf("local save -> server: median %.0f ms, worst %.0f ms over %zu saves (target < 5000 ms)\n",
              st.median_ms, st.worst_ms, ms.size());
}
// A single iteration, because every run starts a real process and server.
BENCHMARK(BM_AppLocalSaveToServer)->Iterations(1)->Unit(benchmark::kMillisecond);

// Time from bob's upload into a folder alice shared with him to alice's
// local file holding it.
void other_save_to_local(benchmark::State& state, bool hub) {
  Setup s(hub);
  if (!s.ok()) return state.SkipWithError("server failed");
  // Seeding start.txt before alice starts lets the wait below prove that her first sync has
  // reached Shared before any timing begins.
  spit(s.server_file("alice", "Shared/start.txt"), "start");
  // Grants bob access through the server's service object directly rather than over the network.
  if (!s.server().service().grant("alice", "Shared", "bob", "lrwdi"))
    return state.SkipWithError("grant failed");
  auto app = s.start("alice", "secret");
  if (!app || !eventually([&] { return fs::exists(s.folder("alice") / "Shared/start.txt"); }))
    return state.SkipWithError("alice did not start");
  auto bob = tolma::TolmaClient::create(s.server().url());
  if (!bob->login("bob", "hunter2")) return state.SkipWithError("bob login failed");
  test_support::TempDir scratch;
  // Takes 50 samples with the hub and 5 without; each sample may take up to 30 s.
  const int samples = hub ? 50 : 5;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < samples; ++i) {
      const std::string content = "bob wrote " + std::to_string(i);
      // The staged copy lives in a scratch directory outside alice's folder, and its content
      // changes every round so that only the new version matches.
      spit(scratch.path() / "up.txt", content);
      // The clock starts after staging, so the time covers bob's upload plus delivery into alice's
      // local file.
      const auto t0 = Steady::now();
      if (!bob->upload("~alice/Shared/from-bob.txt", scratch.path() / "up.txt"))
        return state.SkipWithError("bob's upload failed");
      if (!eventually([&] { return slurp(s.folder("alice") / "Shared/from-bob.txt") == content; }, 30s))
        return state.SkipWithError("bob's save never reached alice");
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    }
  }
  const auto st = stats(ms);
  state.counters["median_ms"] = st.median_ms;
  state.counters["worst_ms"] = st.worst_ms;
  std::printf("other account's save -> local file (%s): median %.0f ms, worst %.0f ms over %zu saves\n",
              hub ? "with the hub" : "without the hub", st.median_ms, st.worst_ms, ms.size());
}
void BM_AppOtherSaveToLocalWithHub(benchmark::State& state) { other_save_to_local(state, true); }
void BM_AppOtherSaveToLocalWithoutHub(benchmark::State& state) { other_save_to_local(state, false); }
BENCHMARK(BM_AppOtherSaveToLocalWithHub)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppOtherSaveToLocalWithoutHub)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU of the application with nothing to do.
void BM_AppIdleCpu(benchmark::State& state) {
  const char* env = std::getenv("PELM_BENCH_IDLE_SECONDS");
  // If the variable is absent the window is 300 s; a value that is not a number or is below 1
  // becomes 1, so "0" gives a 1 s window.
  const int seconds = env ? std::max(1, std::atoi(env)) : 300;
  Setup s;
  // The seeded file is awaited locally below, which confirms the initial sync finished before the
  // idle window starts.
  spit(s.server_file("alice", "Docs/a.txt"), "a");
  auto app = s.ok() ? s.start("alice", "secret") : nullptr;
  if (!app || !eventually([&] { return fs::exists(s.folder("alice") / "Docs/a.txt"); }))
    return state.SkipWithError("setup failed");
  std::this_thread::sleep_for(5s);  // let the start-up settle
  const pid_t pid = app->pid();
  double percent = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds(pid);
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    // Uses the measured wall time rather than the requested seconds, since the sleep can overrun;
    // for example, 0.6 CPU seconds over 300 s gives 0.2 percent.
    percent = 100.0 * (cpu_seconds(pid) - c0) / wall;
  }
  state.counters["cpu_percent"] = percent;
  // RSS is read again for the printf, so the printed value can differ slightly from this counter.
  state.counters["rss_kib"] = double(status_kib(pid, "VmRSS"));
  std::printf("idle application over %d s: %.3f%% of one core (target < 1%%), RSS %ld KiB\n", seconds, percent,
              status_kib(pid, "VmRSS"));
}
BENCHMARK(BM_AppIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

// Peak memory during the initial sync of 10,000 files of 4 KiB in 100
// folders, and the memory at rest after it.
void BM_AppInitialSyncMemory(benchmark::State& state) {
  Setup s;
  if (!s.ok()) return state.SkipWithError("server failed");
  // Seeds 100 folders of 100 files of 4096 bytes each on the server before the client exists.
  const std::string block(4096, 'x');
  for (int d = 0; d < 100; ++d)
    for (int f = 0; f < 100; ++f)
      spit(s.server_file("alice", "tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin"), block);
  long peak = 0, rest = 0;
  double seconds = 0;
  for (auto _ : state) {
    // The time includes process start-up and the wait for the menu.
    const auto t0 = Steady::now();
    auto app = s.start("alice", "secret");
    if (!app) return state.SkipWithError("start failed");
    // Counts regular files under tree, leaving out names that start with ".pelm-tmp-" so
    // half-written temporaries do not count toward 10,000. The error_code overloads end the walk
    // early instead of throwing when entries change underneath it, and the next poll simply counts
    // again.
    const auto count = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(s.folder("alice") / "tree", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        n += it->is_regular_file(ec) && it->path().filename().string().rfind(".pelm-tmp-", 0) != 0;
      return n;
    };
    if (!eventually([&] { return count() == 10000; }, 600s)) return state.SkipWithError("initial sync incomplete");
    seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    // The 15 s pause lets memory settle before VmRSS is read; VmHWM covers the whole life of the
    // process, so waiting does not lose the sync's peak.
    std::this_thread::sleep_for(15s);
    rest = status_kib(app->pid(), "VmRSS");
    peak = status_kib(app->pid(), "VmHWM");  // the highest since start, the sync included
  }
  state.counters["peak_kib"] = double(peak);
  state.counters["rest_kib"] = double(rest);
  std::printf("initial sync of 10,000 files: %.1f s, peak RSS %ld KiB, at rest %ld KiB\n", seconds, peak, rest);
}
BENCHMARK(BM_AppInitialSyncMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pelm
