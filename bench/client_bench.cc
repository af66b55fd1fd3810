// Throughput of the session client against tolma-server in-process on
// loopback: listings, small downloads, and streamed 1 GiB transfers with the
// growth of peak resident memory they cause. Figures only; never fails.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "server.h"
#include "tolma/tolma.h"

namespace {

namespace fs = std::filesystem;
using pelm::tolma::TolmaClient;

// One server with a 100-entry folder and a 4 KiB file, one logged-in client.
struct Fixture {
  // Temporary root holding the server data, the session files and the large test files.
  fs::path dir;
  std::unique_ptr<tolma_server::TolmaServer> server;
  std::shared_ptr<TolmaClient> client;

  Fixture() {
    char templ[] = "/tmp/pelm-bench-XXXXXX";
    dir = ::mkdtemp(templ);
    // The session file goes to the temporary directory, not the user's.
    ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    tolma_server::ServerOptions o;
    o.data_dir = dir / "server";
    o.users = {{"bench", "bench", "Bench"}};
    server = std::make_unique<tolma_server::TolmaServer>(o);
    // Every benchmark depends on the server and the login, so failure aborts the process instead
    // of skipping.
    if (!server->start()) std::abort();
    // Content is written straight into the account's files on the server's data directory; the 100
    // files hold their own index, so the listing check below expects exactly 100 entries.
    const fs::path files = dir / "server" / "accounts" / "bench" / "files";
    fs::create_directories(files / "hundred");
    for (int i = 0; i < 100; ++i) std::ofstream(files / "hundred" / ("file-" + std::to_string(i) + ".txt")) << i;
    std::ofstream(files / "small.bin", std::ios::binary) << std::string(4096, 's');
    client = TolmaClient::create(server->url());
    if (!client->login("bench", "bench")) std::abort();
  }
  ~Fixture() {
    server->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // The first call builds the fixture, so the server starts lazily inside whichever benchmark runs
  // first. Function-local static initialisation is thread-safe, which matters when Threads(4)
  // calls this from four threads at once.
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

// Resident and peak resident memory of the process in KiB.
long status_kib(const char* field) {
  // Callers pass the field with its colon, for example "VmRSS:", and the number is parsed directly
  // after it.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Resets the peak to the current resident size, so a later peak is this
// transfer's.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FileList100(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto list = f.client->file_list("hundred");
    if (!list || list->size() != 100) state.SkipWithError("listing failed");
  }
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Measures with UseRealTime, so the rate counter divides iterations by wall time rather than CPU
// time, over at least 3 s.
BENCHMARK(BM_FileList100)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3.0);

void BM_Download4KiB(benchmark::State& state) {
  auto& f = fixture();
  // Each thread gets its own target path, so concurrent downloads never write the same file.
  const fs::path target = f.dir / ("small-" + std::to_string(state.thread_index()));
  for (auto _ : state) {
    auto r = f.client->download("small.bin", target);
    if (!r || r->size != 4096) {
      state.SkipWithError("download failed");
      break;
    }
    // Deletes the downloaded temporary after each iteration, so thousands of iterations do not
    // fill the disk.
    fs::remove(r->temp_file);
  }
  state.counters["downloads/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Download4KiB)->Threads(1)->Threads(4)->UseRealTime()->MinTime(3.0);

// 1 GiB, which is 1,073,741,824 bytes.
constexpr std::uint64_t kBig = 1ull << 30;

const fs::path& big_local_file() {
  // Built once on first use, as 1024 blocks of 1 MiB each; later calls return the same path.
  static const fs::path path = [] {
    fs::path p = fixture().dir / "big.bin";
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Fills the block with bytes that vary with their index, so it is not all one value.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (std::uint64_t done = 0; done < kBig; done += block.size()) {
      // Byte 0 carries the block number, so blocks differ from each other; at done = 3 MiB it is
      // 3, and it wraps every 256 blocks.
      block[0] = static_cast<char>(done >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

void report_transfer(benchmark::State& state, double seconds, long rss_before, long peak_after) {
  // Reports decimal megabytes; for example, 1,073,741,824 bytes in 2.0 s gives about 536.9 MB/s.
  state.counters["MB/s"] = static_cast<double>(kBig) / 1e6 / seconds;
  // The peak after the transfer minus the resident size before it, converted from KiB to MiB.
  state.counters["peak_growth_MiB"] = static_cast<double>(peak_after - rss_before) / 1024.0;
}

void BM_Upload1GiB(benchmark::State& state) {
  auto& f = fixture();
  const fs::path& local = big_local_file();
  for (auto _ : state) {
    // Resets the peak before taking the baseline, so the VmHWM read afterwards reflects this
    // transfer and not the file generation or earlier benchmarks.
    reset_peak();
    const long before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    auto r = f.client->upload("big.bin", local);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->size != kBig) {
      state.SkipWithError("upload failed");
      break;
    }
    report_transfer(state, secs, before, status_kib("VmHWM:"));
  }
}
BENCHMARK(BM_Upload1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Download1GiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    // Downloads the file that BM_Upload1GiB stored as big.bin, so it relies on that upload having
    // run first.
    auto r = f.client->download("big.bin", f.dir / "big-copy.bin");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r || r->size != kBig) {
      state.SkipWithError("download failed");
      break;
    }
    report_transfer(state, secs, before, status_kib("VmHWM:"));
    fs::remove(r->temp_file);
  }
}
BENCHMARK(BM_Download1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
