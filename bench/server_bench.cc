// tolma-server throughput on loopback with keep-alive: 4 KiB downloads per
// second, 100-entry listings per second, and a 256 MiB upload (MB/s and the
// server's peak resident memory, which shows that uploads stream to disk).
//
// The server runs in a child process (forked before any benchmark thread
// exists) so that its memory is measured apart from the client's.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "protocol_plain.h"
#include "server.h"

namespace fs = std::filesystem;
namespace proto = tolma_server::proto;

namespace {

std::string S(std::string_view v) { return std::string(v); }

// Peak resident set of a process in KiB (VmHWM), 0 when unknown.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The server child: data in a temporary directory, account "bench".
class ChildServer {
 public:
  ChildServer() {
    std::string tmpl = (fs::temp_directory_path() / "tolma-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
      tolma_server::ServerOptions opt;
      opt.data_dir = dir_ / "data";
      opt.users = {{"bench", "pw", "Bench"}};
      opt.max_upload = 1ull << 30;
      tolma_server::TolmaServer server(opt);
      int port = server.start().value_or(0);
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
      int sig = 0;
      sigwait(&stop, &sig);
      server.stop();
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(fds[0]);
    if (port_ > 0) prepare();
  }
  ~ChildServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ok() const { return port_ > 0 && !session_.empty(); }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& session() const { return session_; }

 private:
  void prepare() {
    fs::path files = dir_ / "data" / "accounts" / "bench" / "files";
    fs::create_directories(files / "list100");
    for (int i = 0; i < 100; ++i) std::ofstream(files / "list100" / ("file-" + std::to_string(i) + ".txt")) << i;
    std::ofstream(files / "small.bin", std::ios::binary) << std::string(4096, 's');
    httplib::Client cli("127.0.0.1", port_);
    auto r = cli.Post(S(proto::LOGIN_PATH), S(proto::LOGIN_FORM_HEAD) + "bench" + S(proto::LOGIN_FORM_MID) + "pw" +
                      S(proto::LOGIN_FORM_TAIL), S(proto::LOGIN_BODY_TYPE).c_str());
    if (!r) return;
    std::string pattern = S(proto::SESSION_ATTR) + "=\"";
    auto at = r->body.find(pattern);
    if (at == std::string::npos) return;
    at += pattern.size();
    session_ = r->body.substr(at, r->body.find('"', at) - at);
  }

  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string session_;
};

ChildServer& child() {
  static ChildServer server;
  return server;
}

void BM_Download4KiB(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as libcurl does
  const std::string path = S(proto::SESSION_PATH) + srv.session() + S(proto::DOWNLOAD_SEGMENT) + "small.bin?_=1";
  for (auto _ : state) {
    auto r = cli.Get(path);
    if (!r || r->status != 200 || r->body.size() != 4096) return state.SkipWithError("download failed");
  }
  state.counters["downloads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Download4KiB)->UseRealTime()->MinTime(2.0);

void BM_List100Entries(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as libcurl does
  const std::string url = S(proto::SESSION_PATH) + srv.session() + S(proto::SYNC_SUFFIX);
  const std::string body = S(proto::REQUEST_OPEN) + S(proto::LIST_ELEMENT) + " id=\"1\" directory=\"list100\" />" +
                           S(proto::REQUEST_CLOSE);
  const std::string expect = S(proto::LIST_OK_MARK) + "\"100\"";
  for (auto _ : state) {
    auto r = cli.Post(url, body, S(proto::REQUEST_BODY_TYPE).c_str());
    if (!r || r->status != 200 || r->body.find(expect) == std::string::npos)
      return state.SkipWithError("listing failed");
  }
  state.counters["listings_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_List100Entries)->UseRealTime()->MinTime(2.0);

// A 256 MiB multipart upload generated in chunks (the client holds 1 MiB),
// then the store request. Reports MB/s and the server's peak memory.
void BM_Upload256MiB(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  constexpr std::size_t kSize = 256u << 20;
  constexpr std::size_t kChunk = 1u << 20;
  const std::string boundary = "----tolmaBenchBoundary7d1f";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                           S(proto::UPLOAD_PART_NAME) + "\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string chunk(kChunk, 'u');
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_read_timeout(300);
  cli.set_write_timeout(300);
  long rss_before = peak_rss_kib(srv.pid());
  double seconds = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string id = "up_bench" + std::to_string(n++);
    auto start = std::chrono::steady_clock::now();
    auto r = cli.Post(S(proto::SESSION_PATH) + srv.session() + S(proto::UPLOAD_SEGMENT) + id,
                      head.size() + kSize + tail.size(),
                      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                        std::size_t in_data = offset - head.size();
                        if (in_data < kSize) return sink.write(chunk.data(), std::min({length, kChunk, kSize - in_data}));
                        std::size_t in_tail = in_data - kSize;
                        return sink.write(tail.data() + in_tail, tail.size() - in_tail);
                      },
                      ("multipart/form-data; boundary=" + boundary).c_str());
    if (!r || r->status != 200) return state.SkipWithError("upload failed");
    std::string store = S(proto::REQUEST_OPEN) + S(proto::STORE_ELEMENT) + " id=\"1\" " + S(proto::UPLOAD_ID_ATTR) +
                        "=\"" + id + "\" " + S(proto::FILE_NAME_ATTR) + "=\"big.bin\" " + S(proto::MIME_ATTR) +
                        "=\"application/octet-stream\" " + S(proto::STORE_FLAG_ATTR) + "=\"yes\" />" +
                        S(proto::REQUEST_CLOSE);
    auto s = cli.Post(S(proto::SESSION_PATH) + srv.session() + S(proto::SYNC_SUFFIX), store, "text/xml");
    if (!s || s->body.find(proto::REPLY_OK_MARK) == std::string::npos) return state.SkipWithError("store failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  long rss_after = peak_rss_kib(srv.pid());
  state.counters["MB_per_s"] = static_cast<double>(kSize) * n / (1 << 20) / seconds;
  state.counters["server_peak_rss_MiB_before"] = rss_before / 1024.0;
  state.counters["server_peak_rss_MiB_after"] = rss_after / 1024.0;
}
BENCHMARK(BM_Upload256MiB)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
