// Timings of the sync state store on a database file on disk: 100,000
// upserts of new rows, 100,000 gets, get_all of 100,000 rows, remove_prefix
// of a 10,000-row folder and both counts on 100,000 rows. Single-row
// operations report the median (p50_us) and p99 of each call besides the mean.
//
// The databases go to a fresh folder under $PELM_BENCH_DIR, or the system's
// temporary folder; point it at a real disk, not a RAM file system.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "state/state.h"

namespace {

namespace fs = std::filesystem;
using pelm::state::SyncState;

constexpr int kRows = 100'000;
constexpr int kFolders = 10;  // each top folder holds kRows / kFolders files

class BenchDir {
 public:
  BenchDir() {
    const char* env = std::getenv("PELM_BENCH_DIR");
    const fs::path base = env != nullptr && *env != '\0' ? fs::path(env) : fs::temp_directory_path();
    fs::create_directories(base);
    std::string tmpl = (base / "pelm-state-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  fs::path file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string file_path(int i) {
  return fmt::format("Projects/folder{}/sub{:02}/document-{:06}.odt", i % kFolders, (i / kFolders) % 40, i);
}

std::string hash_of(int i) { return fmt::format("{:064x}", static_cast<unsigned>(i) * 2654435761u); }

// Per-call durations; the median and p99 go into the benchmark's counters.
class Latencies {
 public:
  explicit Latencies(std::size_t expected) { ns_.reserve(expected); }

  template <typename F>
  void time(F&& op) {
    const auto start = std::chrono::steady_clock::now();
    op();
    ns_.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
  }

  void report(benchmark::State& state) {
    if (ns_.empty()) return;
    std::ranges::sort(ns_);
    const auto at = [&](double q) { return ns_[static_cast<std::size_t>(q * static_cast<double>(ns_.size() - 1))]; };
    state.counters["p50_us"] = at(0.50) / 1000.0;
    state.counters["p99_us"] = at(0.99) / 1000.0;
  }

 private:
  std::vector<double> ns_;
};

// One database of kRows files, nine in ten synced with a hash, the rest
// pending; built once and shared by the read benchmarks.
struct Populated {
  BenchDir dir;
  std::shared_ptr<SyncState> store;

  Populated() : store(SyncState::open(dir.file("populated.db"))) {
    for (int i = 0; i < kRows; ++i) upsert_row(i);
  }

  void upsert_row(int i) {
    const std::string path = file_path(i);
    const bool pending = i % 10 == 0;
    store->upsert(path, false, 1000 + i, "20240501T120000Z",
                  pending ? pelm::state::kLocalModified : pelm::state::kSynced);
    if (!pending) store->set_hash(path, hash_of(i));
  }
};

Populated& populated() {
  static Populated p;
  return p;
}

void BM_UpsertNewRow(benchmark::State& state) {
  BenchDir dir;
  auto store = SyncState::open(dir.file("upsert.db"));
  Latencies lat(kRows);
  int i = 0;
  for (auto _ : state) {
    const std::string path = file_path(i++);
    lat.time([&] { store->upsert(path, false, 4096, "20240501T120000Z", pelm::state::kSynced); });
  }
  lat.report(state);
  state.counters["rows_after"] = static_cast<double>(store->synced_count());
}
BENCHMARK(BM_UpsertNewRow)->Iterations(kRows)->Unit(benchmark::kMicrosecond);

void BM_Get(benchmark::State& state) {
  auto& store = *populated().store;
  std::vector<std::string> paths;
  paths.reserve(kRows);
  for (int i = 0; i < kRows; ++i) paths.push_back(file_path(i));
  std::ranges::shuffle(paths, std::mt19937(42));
  Latencies lat(kRows);
  std::size_t i = 0;
  int found = 0;
  for (auto _ : state) {
    const std::string& path = paths[i++ % paths.size()];
    lat.time([&] {
      auto entry = store.get(path);
      found += entry.has_value();
      benchmark::DoNotOptimize(entry);
    });
  }
  lat.report(state);
  state.counters["found"] = found;
}
BENCHMARK(BM_Get)->Iterations(kRows)->Unit(benchmark::kMicrosecond);

void BM_GetAll(benchmark::State& state) {
  auto& store = *populated().store;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto all = store.get_all();
    rows = all.size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_GetAll)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_SyncedCount(benchmark::State& state) {
  auto& store = *populated().store;
  Latencies lat(1000);
  std::uint64_t n = 0;
  for (auto _ : state) lat.time([&] { n = store.synced_count(); });
  lat.report(state);
  state.counters["count"] = static_cast<double>(n);
}
BENCHMARK(BM_SyncedCount)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_PendingCount(benchmark::State& state) {
  auto& store = *populated().store;
  Latencies lat(1000);
  std::uint64_t n = 0;
  for (auto _ : state) lat.time([&] { n = store.pending_count(); });
  lat.report(state);
  state.counters["count"] = static_cast<double>(n);
}
BENCHMARK(BM_PendingCount)->Iterations(500)->Unit(benchmark::kMicrosecond);

// Removes one top folder of kRows / kFolders files from the 100,000-row
// database; the folder is put back, untimed, before each removal.
void BM_RemovePrefixOfFolder(benchmark::State& state) {
  auto& p = populated();
  Latencies lat(16);
  std::uint64_t removed = 0;
  const auto total = [&] { return p.store->synced_count() + p.store->pending_count(); };
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 3; i < kRows; i += kFolders) p.upsert_row(i);
    const std::uint64_t before = total();
    state.ResumeTiming();
    lat.time([&] { p.store->remove_prefix("Projects/folder3"); });
    state.PauseTiming();
    removed = before - total();
    state.ResumeTiming();
  }
  for (int i = 3; i < kRows; i += kFolders) p.upsert_row(i);
  lat.report(state);
  state.counters["removed"] = static_cast<double>(removed);
}
BENCHMARK(BM_RemovePrefixOfFolder)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
