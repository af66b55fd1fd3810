// tolma-server throughput on loopback with keep-alive: 4 KiB downloads per
// second, 100-entry listings per second, and a 256 MiB upload (MB/s and the
// server's peak resident memory, which shows that uploads stream to disk).
// Push path: the latency from a file write to the sessionDataModified reply of
// a follower's parked poll (median and 99th percentile over 1,000 writes), and
// 500 polls parked at once (server CPU while they wait, and memory).
//
// The server runs in a child process (forked before any benchmark thread
// exists) so that its memory is measured apart from the client's.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_server.h"
#include "protocol_plain.h"
#include "server.h"

namespace fs = std::filesystem;
namespace proto = tolma_server::proto;

namespace {

// Copies a string_view into a std::string so that the proto constants can be joined to other
// strings with operator+.
std::string S(std::string_view v) { return std::string(v); }

// Peak resident set of a process in KiB (VmHWM), 0 when unknown.
long peak_rss_kib(pid_t pid) {
  // Reads the Linux /proc status file; if the file cannot be opened, the loop reads nothing and
  // the result is 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The server child: data in a temporary directory, accounts "bench" and
// "follower" (who may read bench's folder "shared"), a few files.
class ChildServer {
 public:
  // The lambda fills the child's ServerOptions: two accounts with password "pw", the token every
  // /_admin/ request below must present, and a max_upload of 1 GiB (1ull << 30), which is above
  // the 256 MiB upload benchmark's size.
  ChildServer()
      : child_([](tolma_server::ServerOptions& opt) {
          opt.users = {{"bench", "pw", "Bench"}, {"follower", "pw", "Follower"}};
          opt.admin_token = kAdminToken;
          opt.max_upload = 1ull << 30;
        }) {
    // When the child did not come up, prepare is skipped, session_ stays empty and ok() reports
    // false.
    if (child_.ok()) prepare();
  }

  static constexpr const char* kAdminToken = "bench-admin";

  // Every benchmark checks this first and skips with an error when it is false.
  bool ok() const { return child_.ok() && !session_.empty(); }
  int port() const { return child_.port(); }
  pid_t pid() const { return child_.pid(); }
  const std::string& session() const { return session_; }

 private:
  // Writes the test files straight into bench's data directory on disk rather than over HTTP, then
  // grants follower "lr" on shared through the admin API; only a 200 reply to the grant leads to
  // bench's login.
  void prepare() {
    fs::path files = child_.files_of("bench");
    fs::create_directories(files / "list100");
    // Each file holds its own index as text, e.g. file-7.txt contains "7"; the listing benchmark
    // expects exactly these 100 entries.
    for (int i = 0; i < 100; ++i) std::ofstream(files / "list100" / ("file-" + std::to_string(i) + ".txt")) << i;
    std::ofstream(files / "small.bin", std::ios::binary) << std::string(4096, 's');
    fs::create_directories(files / "shared");
    httplib::Client admin("127.0.0.1", port());
    const nlohmann::json grant = {{"owner", "bench"}, {"path", "shared"}, {"account", "follower"}, {"rights", "lr"}};
    auto r = admin.Post("/_admin/grant", {{"Authorization", std::string("Bearer ") + kAdminToken}}, grant.dump(),
                        "application/json");
    if (r && r->status == 200) session_ = login("bench");
  }

 public:
  // Posts the protocol's login form with password "pw" and returns the session id found between
  // SESSION_ATTR=" and the next double quote; an empty string means there was no reply or no such
  // attribute.
  std::string login(const std::string& account) const {
    httplib::Client cli("127.0.0.1", port());
    auto r = cli.Post(S(proto::LOGIN_PATH), S(proto::LOGIN_FORM_HEAD) + account + S(proto::LOGIN_FORM_MID) + "pw" +
                      S(proto::LOGIN_FORM_TAIL), S(proto::LOGIN_BODY_TYPE).c_str());
    if (!r) return {};
    std::string pattern = S(proto::SESSION_ATTR) + "=\"";
    auto at = r->body.find(pattern);
    if (at == std::string::npos) return {};
    at += pattern.size();
    // If no closing quote follows, find returns npos and substr takes the rest of the body.
    return r->body.substr(at, r->body.find('"', at) - at);
  }
  // The number of polls parked in the server right now (admin state).
  long parked_polls() const {
    // Each call is a separate HTTP request with the admin token; -1 means no reply, a status other
    // than 200, or no parked_polls member.
    httplib::Client cli("127.0.0.1", port());
    auto r = cli.Get("/_admin/state", {{"Authorization", std::string("Bearer ") + kAdminToken}});
    if (!r || r->status != 200) return -1;
    return nlohmann::json::parse(r->body).value("parked_polls", -1L);
  }

 private:

  pelm::bench::ChildServer child_;
  std::string session_;
};

// A function-local static, so the child is started by whichever benchmark runs first and shared by
// all later ones; files, sessions and grants made by one benchmark remain for the next.
ChildServer& child() {
  static ChildServer server;
  return server;
}

void BM_Download4KiB(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  httplib::Client cli("127.0.0.1", srv.port());
  // Keep-alive reuses one connection, so each iteration measures request handling rather than TCP
  // setup.
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as libcurl does
  const std::string path = S(proto::SESSION_PATH) + srv.session() + S(proto::DOWNLOAD_SEGMENT) + "small.bin?_=1";
  for (auto _ : state) {
    auto r = cli.Get(path);
    // A missing reply, a status other than 200 or a body that is not exactly 4096 bytes ends the
    // benchmark before any rate is recorded.
    if (!r || r->status != 200 || r->body.size() != 4096) return state.SkipWithError("download failed");
  }
  // kIsRate divides the iteration count by elapsed time, which is wall-clock time because of
  // UseRealTime.
  state.counters["downloads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
// MinTime(2.0) keeps adding iterations until at least two seconds have been measured.
BENCHMARK(BM_Download4KiB)->UseRealTime()->MinTime(2.0);

void BM_List100Entries(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  httplib::Client cli("127.0.0.1", srv.port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as libcurl does
  const std::string url = S(proto::SESSION_PATH) + srv.session() + S(proto::SYNC_SUFFIX);
  // A single list request for directory list100, wrapped in the protocol's request open and close
  // markup.
  const std::string body = S(proto::REQUEST_OPEN) + S(proto::LIST_ELEMENT) + " id=\"1\" directory=\"list100\" />" +
                           S(proto::REQUEST_CLOSE);
  // Success needs the list-OK marker followed by "100", so a reply reporting any other count fails
  // the benchmark.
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
  // kSize is 268,435,456 bytes; the payload is sent in pieces of at most kChunk (1 MiB) taken from
  // one reused buffer.
  constexpr std::size_t kSize = 256u << 20;
  constexpr std::size_t kChunk = 1u << 20;
  const std::string boundary = "----tolmaBenchBoundary7d1f";
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                           S(proto::UPLOAD_PART_NAME) + "\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string chunk(kChunk, 'u');
  httplib::Client cli("127.0.0.1", srv.port());
  // Timeouts of 300 seconds let the 256 MiB transfer and the store request finish without the
  // client giving up.
  cli.set_read_timeout(300);
  cli.set_write_timeout(300);
  // VmHWM is a high-water mark, so comparing it before and after shows whether the upload pushed
  // the server's peak memory up by roughly the file size.
  long rss_before = peak_rss_kib(srv.pid());
  double seconds = 0;
  int n = 0;
  for (auto _ : state) {
    // Each iteration uses a fresh upload id: up_bench0, then up_bench1.
    const std::string id = "up_bench" + std::to_string(n++);
    auto start = std::chrono::steady_clock::now();
    // The declared length is head + payload + tail, and httplib calls the provider with the offset
    // already sent; each branch writes from the region that offset falls in.
    auto r = cli.Post(S(proto::SESSION_PATH) + srv.session() + S(proto::UPLOAD_SEGMENT) + id,
                      head.size() + kSize + tail.size(),
                      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        // Inside the head, the rest of the head from the offset is written, e.g.
                        // all of it at offset 0.
                        if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
                        std::size_t in_data = offset - head.size();
                        // Inside the payload, at most length bytes, one chunk and what is left are
                        // written; with 100 payload bytes left, 100 are sent.
                        if (in_data < kSize) return sink.write(chunk.data(), std::min({length, kChunk, kSize - in_data}));
                        std::size_t in_tail = in_data - kSize;
                        // Past the payload, the rest of the closing boundary is written.
                        return sink.write(tail.data() + in_tail, tail.size() - in_tail);
                      },
                      ("multipart/form-data; boundary=" + boundary).c_str());
    if (!r || r->status != 200) return state.SkipWithError("upload failed");
    // The store request names the upload by id, calls the file big.bin and sets STORE_FLAG_ATTR to
    // "yes".
    std::string store = S(proto::REQUEST_OPEN) + S(proto::STORE_ELEMENT) + " id=\"1\" " + S(proto::UPLOAD_ID_ATTR) +
                        "=\"" + id + "\" " + S(proto::FILE_NAME_ATTR) + "=\"big.bin\" " + S(proto::MIME_ATTR) +
                        "=\"application/octet-stream\" " + S(proto::STORE_FLAG_ATTR) + "=\"yes\" />" +
                        S(proto::REQUEST_CLOSE);
    auto s = cli.Post(S(proto::SESSION_PATH) + srv.session() + S(proto::SYNC_SUFFIX), store, "text/xml");
    // Success is judged by REPLY_OK_MARK in the body, not by the HTTP status.
    if (!s || s->body.find(proto::REPLY_OK_MARK) == std::string::npos) return state.SkipWithError("store failed");
    // Each sample covers both the upload and the store request; only iterations that finished are
    // added.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  long rss_after = peak_rss_kib(srv.pid());
  // Mebibytes per second: two iterations of 256 MiB taking 4 s in all give 512 / 4 = 128.
  state.counters["MB_per_s"] = static_cast<double>(kSize) * n / (1 << 20) / seconds;
  // The /proc figures are in KiB, so dividing by 1024 gives MiB.
  state.counters["server_peak_rss_MiB_before"] = rss_before / 1024.0;
  state.counters["server_peak_rss_MiB_after"] = rss_after / 1024.0;
}
BENCHMARK(BM_Upload256MiB)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long rss_kib(pid_t pid) {
  // Same parsing as peak_rss_kib, but VmRSS is the current resident size, not the peak.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// CPU time (user + system) a process has used, in seconds.
double cpu_seconds(pid_t pid) {
  // The command name in /proc/<pid>/stat is in parentheses and may contain spaces or ')', so
  // parsing starts after the last ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  // close + 2 skips ") ", so the first field read is field 3 (the state), which is why i starts at
  // 3.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks; for example, 250 ticks at 100
    // ticks per second is 2.5 s. An unreadable file yields 0.
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string poll_path(const std::string& sid, std::uint64_t ack, int max_wait) {
  // The atomic counter gives each poll URL a distinct random value, 1 for the first call, even
  // when 500 threads build URLs at once.
  static std::atomic<long> random{0};
  return S(proto::SESSION_PATH) + sid + "/?ackSeq=" + std::to_string(ack) + "&maxWait=" + std::to_string(max_wait) +
         "&random=" + std::to_string(++random);
}

// A follower registered with the hub keeps a poll parked; the owner writes a
// file into the shared folder; the time until the follower's poll answers
// with sessionDataModified is one sample.
void BM_WriteToFollowerPollLatency(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  constexpr int kWrites = 1000;
  const std::string follower = srv.login("follower");
  httplib::Client owner("127.0.0.1", srv.port());
  owner.set_keep_alive(true);
  owner.set_tcp_nodelay(true);
  const std::string sync = S(proto::SESSION_PATH) + srv.session() + S(proto::SYNC_SUFFIX);
  auto req = [&](const std::string& fragment) {
    auto r = owner.Post(sync, S(proto::REQUEST_OPEN) + fragment + S(proto::REQUEST_CLOSE), "text/xml");
    return r && r->body.find(proto::REPLY_OK_MARK) != std::string::npos;
  };
  // Creates shared through the owner's sync request; the result is not checked.
  req(S(proto::MKDIR_HEAD) + "shared" + S(proto::PATH_TAIL));
  // Registers follower with the hub, naming bench in the extras list and passing follower's
  // session id.
  nlohmann::json reg = {{S(proto::ACCOUNT_KEY), "follower"}, {S(proto::EXTRAS_KEY), {"bench"}},
                        {S(proto::SESSION_KEY), follower}};
  httplib::Client hub("127.0.0.1", srv.port());
  auto r = hub.Post(S(proto::HUB_PATH) + S(proto::HUB_REGISTER), reg.dump(), S(proto::MIME_JSON).c_str());
  if (!r || r->status != 200) return state.SkipWithError("hub registration failed");

  std::vector<double> samples;
  for (auto _ : state) {
    httplib::Client poller("127.0.0.1", srv.port());
    poller.set_keep_alive(true);
    poller.set_tcp_nodelay(true);
    // A 60 s read timeout is above the 30 s maxWait sent in each poll, so the server answers
    // before the client gives up.
    poller.set_read_timeout(60);
    std::uint64_t ack = 0;
    for (int i = 0; i < kWrites; ++i) {
      // The poll runs on its own thread because Get blocks until the server answers; ack is
      // captured by reference and read when the thread starts, so it is the sequence from the
      // previous reply.
      auto reply = std::async(std::launch::async, [&] {
        auto p = poller.Get(poll_path(follower, ack, 30));
        // The arrival time is taken in the polling thread, so waiting on reply.get() is not
        // counted in the sample.
        auto at = std::chrono::steady_clock::now();
        return std::pair{p ? p->body : std::string(), at};
      });
      while (srv.parked_polls() < 1) std::this_thread::yield();
      // Writes cycle through ten files, shared/f0.txt to shared/f9.txt.
      std::string body = "<fileWrite id=\"1\" fileName=\"shared/f" + std::to_string(i % 10) +
                         ".txt\" type=\"binary\"><base64>aGVsbG8=</base64></fileWrite>";
      auto start = std::chrono::steady_clock::now();
      if (!req(body)) return state.SkipWithError("write failed");
      auto [text, at] = reply.get();
      if (text.find(proto::SESSION_DATA_EVENT) == std::string::npos) return state.SkipWithError("no event");
      samples.push_back(std::chrono::duration<double, std::micro>(at - start).count());
      std::string pattern = S(proto::RESP_SEQ_ATTR) + "=\"";
      // The reply's sequence attribute becomes the next poll's ackSeq; a reply carrying "5" makes
      // the next poll send ackSeq=5.
      auto v = text.find(pattern) + pattern.size();
      ack = std::stoull(text.substr(v, text.find('"', v) - v));
      // The follower acknowledges its session data, as the notify client does.
      nlohmann::json a = {{S(proto::ACK_SEQ_KEY), i + 1}, {S(proto::SESSION_KEY), follower}};
      hub.Post(S(proto::HUB_PATH) + S(proto::HUB_ACK), a.dump(), S(proto::MIME_JSON).c_str());
    }
  }
  // For 1,000 sorted samples, the median is index 500 and p99 is index 990.
  std::sort(samples.begin(), samples.end());
  state.counters["writes"] = static_cast<double>(samples.size());
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}
BENCHMARK(BM_WriteToFollowerPollLatency)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// 500 sessions each park one poll; while they wait, the server's CPU use and
// memory are measured; then the sessions are killed and every poll answers.
void BM_500ParkedPolls(benchmark::State& state) {
  auto& srv = child();
  if (!srv.ok()) return state.SkipWithError("server did not start");
  constexpr int kPolls = 500;
  constexpr int kIdleSeconds = 5;
  std::vector<std::string> sessions;
  // 500 separate follower logins give 500 sessions, all created before the timed loop.
  for (int i = 0; i < kPolls; ++i) sessions.push_back(srv.login("follower"));
  for (auto _ : state) {
    long rss_before = rss_kib(srv.pid());
    std::vector<std::future<bool>> polls;
    for (const auto& sid : sessions)
      polls.push_back(std::async(std::launch::async, [&srv, sid] {
        httplib::Client c("127.0.0.1", srv.port());
        c.set_read_timeout(120);
        auto r = c.Get(poll_path(sid, 0, 90));
        return r && r->body.find(proto::POLL_DEAD_MARK) != std::string::npos;
      }));
    auto wait_start = std::chrono::steady_clock::now();
    // Checks the admin state every 20 ms for up to 60 s; on timeout, the std::async futures'
    // destructors still wait for their polls to end.
    while (srv.parked_polls() < kPolls) {
      if (std::chrono::steady_clock::now() - wait_start > std::chrono::seconds(60))
        return state.SkipWithError("polls did not park");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // idle_cpu_percent is the CPU time used over the idle sleep divided by kIdleSeconds: 0.05 s
    // over 5 s is 1%.
    double cpu_before = cpu_seconds(srv.pid());
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    double cpu_after = cpu_seconds(srv.pid());
    long rss_parked = rss_kib(srv.pid());
    long parked = srv.parked_polls();
    httplib::Client admin("127.0.0.1", srv.port());
    // Killing follower's sessions should answer every parked poll with the dead marker;
    // answered_dead counts those that did.
    admin.Post("/_admin/kill", {{"Authorization", std::string("Bearer ") + ChildServer::kAdminToken}},
               R"({"account":"follower"})", "application/json");
    int answered = 0;
    // Each get blocks until that poll's thread returns.
    for (auto& p : polls) answered += p.get() ? 1 : 0;
    state.counters["parked"] = static_cast<double>(parked);
    state.counters["answered_dead"] = answered;
    state.counters["idle_cpu_percent"] = (cpu_after - cpu_before) / kIdleSeconds * 100.0;
    state.counters["server_rss_MiB_before"] = rss_before / 1024.0;
    state.counters["server_rss_MiB_parked"] = rss_parked / 1024.0;
  }
}
BENCHMARK(BM_500ParkedPolls)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
