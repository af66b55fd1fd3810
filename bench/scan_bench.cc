// The scan of the sync folder for changes no watcher event reported, over
// a tree of 10,000 files of 4 KiB in 100 folders whose rows say "synced":
// once while the store knows only the files' hashes (every file is read,
// and its size and modification time are recorded), then again on the
// unchanged tree (nothing is read). Wall and CPU time of this process and
// the number of files read are reported as counters; figures never fail.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/fs.h"
#include "progress/progress.h"
#include "state/state.h"
#include "sync/hash.h"
#include "sync/remote.h"
#include "sync/sync.h"

namespace fs = std::filesystem;
using namespace pelm;

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The scan talks to no server; the engine only needs to know that there are
// no subscribed folders. Everything else fails as if offline.
class OfflineRemote final : public sync::Remote {
 public:
  static IoError offline() { return IoError{IoError::Kind::NotConnected, "offline"}; }
  Result<std::vector<sync::FileEntry>> file_list(std::string_view) override { return std::unexpected(offline()); }
  Result<sync::StorageTotals> dir_info(std::string_view) override { return std::unexpected(offline()); }
  Status dir_create(std::string_view) override { return std::unexpected(offline()); }
  Status dir_remove(std::string_view) override { return std::unexpected(offline()); }
  Status file_remove(std::string_view) override { return std::unexpected(offline()); }
  Result<sync::UploadReport> upload(std::string_view, const fs::path&) override { return std::unexpected(offline()); }
  Result<sync::DownloadReport> download(std::string_view, const fs::path&) override {
    return std::unexpected(offline());
  }
  Result<std::vector<sync::FileSubscription>> file_sub_list() override {
    return std::vector<sync::FileSubscription>{};
  }
  Result<std::string> get_my_rights(std::string_view) override { return std::unexpected(offline()); }
  bool is_connected() const override { return false; }
  bool try_relogin() override { return false; }
  std::uint64_t session_generation() const override { return 0; }
  std::string canonical_username() const override { return "bench"; }
  Result<std::optional<file_locks::FileLockInfo>> file_lock_test(std::string_view) override {
    return std::unexpected(offline());
  }
  Result<std::string> file_lock_acquire(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(offline());
  }
  Status file_lock_refresh(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(offline());
  }
  Status file_lock_release(std::string_view, std::string_view) override { return std::unexpected(offline()); }
  std::string username() const override { return "bench"; }
};

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

void BM_ScanUnchangedTree(benchmark::State& st) {
  std::string tmpl = (fs::temp_directory_path() / "pelm-scan-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  const fs::path folder = root / "sync";
  auto store = state::SyncState::open(root / "state.db");
  const std::string content(4096, 'x');
  const std::string hash = sync::hash_bytes(content);
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = fmt::format("folder{:03}", d);
    common::create_dirs(folder / dir);
    store->upsert(dir, true, 0, "20260101T000000.000000000Z", state::kSynced);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string rel = fmt::format("{}/file{:03}.txt", dir, f);
      (void)common::write_file_atomic(folder / rel, content, 0644);
      store->upsert(rel, false, 4096, "20260101T000000.000000000Z", state::kSynced);
      store->set_hash(rel, hash);
    }
  }
  auto engine = sync::SyncEngine::create(std::make_shared<OfflineRemote>(), store, folder, progress::new_shared(), "", {});
  (void)engine->refresh_subscriptions();

  for (auto _ : st) {
    auto h0 = sync::files_hashed();
    auto c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    const auto first_changes = engine->scan_local();
    const double first_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double first_cpu = cpu_seconds() - c0;
    const auto first_read = sync::files_hashed() - h0;

    h0 = sync::files_hashed();
    c0 = cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    const auto changes = engine->scan_local();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - c0;
    const auto read = sync::files_hashed() - h0;

    st.counters["first_wall_s"] = first_wall;
    st.counters["first_cpu_s"] = first_cpu;
    st.counters["first_files_read"] = static_cast<double>(first_read);
    st.counters["first_changes"] = static_cast<double>(first_changes);
    st.counters["unchanged_wall_s"] = wall;
    st.counters["unchanged_cpu_s"] = cpu;
    st.counters["unchanged_files_read"] = static_cast<double>(read);
    st.counters["unchanged_changes"] = static_cast<double>(changes);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ScanUnchangedTree)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
