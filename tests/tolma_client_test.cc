// End-to-end tests of the session client against tolma-server in-process on
// a loopback port, with the server's fault injection for transport trouble.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "common/fs.h"
#include "server.h"
#include "support/temp_dir.h"
#include "tolma/messages.h"
#include "tolma/protocol.h"
#include "tolma/sha256.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds n pseudo-random bytes from a fixed seed, so a test gets the same content on every run;
// each generator output is cut down to one byte by the cast.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Hex digest of the given bytes, compared with the digest the client reports for an upload or
// download; the empty-string digest is what an empty file must report.
std::string sha256_of(std::string_view bytes) {
  Sha256 d;
  d.update(bytes);
  return d.hex();
}

// Binary mode keeps the bytes exactly as given, and the existing file is truncated; the stream
// closes when the function returns, so the file is complete before a test uploads it.
void write_local(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists only the direct entries of dir whose names begin with the client's temporary prefix; an
// empty result proves a failed download left no partial file behind.
std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(common::kTempPrefix)) out.push_back(e.path().filename());
  return out;
}

// Each test owns a temporary directory; XDG_DATA_HOME points inside it, so the session file lands
// there. Members are declared in this order because xdg_ is built from dir_, and server_ is
// destroyed first, before the directory goes away.
class ClientTest : public ::testing::Test {
 protected:
  // Servers start on first use, so a test that needs other options starts
  // its own first.
  tolma_server::TolmaServer& server() {
    // Lazy start with the default options; a test that calls start_server itself first gets its
    // own options instead.
    if (!server_) start_server([](tolma_server::ServerOptions&) {});
    return *server_;
  }

  // The tweak runs after the defaults are filled in, so it can override single options such as the
  // upload limit or the TLS certificate and key.
  template <typename Tweak>
  void start_server(Tweak tweak) {
    // Any earlier server is destroyed before the new one is built on the same data directory,
    // which the TLS test relies on when it restarts the server for each case.
    server_.reset();
    tolma_server::ServerOptions o;
    o.data_dir = dir_.path() / "server";
    o.users = {{"alice", "secret", "Alice Liddell"}, {"bob", "hunter2", ""}};
    tweak(o);
    server_ = std::make_unique<tolma_server::TolmaServer>(o);
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error();
    // One answered exchange shows the server loop runs: a server stopped
    // before its loop started would miss the stop and never end.
    (void)TolmaClient::create(server_->url())->login("", "");
  }

  // The trailing slash is added on purpose: the login test expects base_url() to equal the server
  // url without it. A FakeClock can be passed in place of the real clock to drive the relogin
  // back-off.
  std::shared_ptr<TolmaClient> client(ClientOptions options = {}, std::shared_ptr<Clock> clock = real_clock()) {
    return TolmaClient::create(server().url() + "/", std::move(clock), options);
  }
  // EXPECT rather than ASSERT, so a failed login is reported but the client is still returned to
  // the caller.
  std::shared_ptr<TolmaClient> alice(ClientOptions options = {}, std::shared_ptr<Clock> clock = real_clock()) {
    auto c = client(options, std::move(clock));
    auto ok = c->login("alice", "secret");
    EXPECT_TRUE(ok) << ok.error().message;
    return c;
  }
  // Goes through server(), so asking for the service also starts a default server.
  tolma_server::Service& svc() { return server().service(); }
  // Queues one injected fault for exchanges of the given kind ("login", "request", "upload",
  // "download"), with the reply status, body, delay and drop flag; count is how many matching
  // exchanges it applies to.
  void fault(std::string kind, int status, std::string body = "", int delay_ms = 0, bool drop = false, int count = 1) {
    svc().faults().push({std::move(kind), count, status, std::move(body), delay_ms, drop});
  }
  // Sum of the remaining fault counts; a drop in this number counts how many exchanges actually
  // reached the server, as the back-off test uses.
  std::size_t faults_left() {
    std::size_t n = 0;
    for (const auto& f : svc().faults().snapshot()) n += static_cast<std::size_t>(f.count);
    return n;
  }
  // Where the server keeps an account's files on disk, so tests can check uploaded bytes, or their
  // absence, without going through the client.
  fs::path files_of(const std::string& account) { return dir_.path() / "server" / "accounts" / account / "files"; }

  TempDir dir_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  std::unique_ptr<tolma_server::TolmaServer> server_;
};

// A wrong password and an unknown user are both Auth, and neither leaves the client connected.
TEST_F(ClientTest, LoginClassifiesServerAnswers) {
  struct Case {
    std::string user, password;
    std::optional<LoginError::Kind> error;
  };
  const Case cases[] = {
      {"alice", "secret", std::nullopt},
      {"alice", "wrong", LoginError::Kind::Auth},
      {"nobody", "secret", LoginError::Kind::Auth},
  };
  for (const auto& c : cases) {
    auto cl = client();
    auto r = cl->login(c.user, c.password);
    ASSERT_EQ(r.has_value(), !c.error) << c.user << "/" << c.password;
    if (c.error) {
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_FALSE(cl->is_connected());
    }
  }
  // A first successful login gives generation 1; each later re-login raises it by one.
  auto cl = alice();
  EXPECT_TRUE(cl->is_connected());
  EXPECT_EQ(cl->username(), "alice");
  EXPECT_EQ(cl->canonical_username(), "alice");
  EXPECT_EQ(cl->real_name(), "Alice Liddell");
  EXPECT_EQ(cl->session_generation(), 1u);
  EXPECT_EQ(cl->base_url(), server_->url());
}

// A 500 status on login is Other, not Auth: the message is the status prefix followed by the
// number.
TEST_F(ClientTest, LoginTransportAndStatusFailuresAreOther) {
  fault("login", 500);
  auto cl = client();
  auto r = cl->login("alice", "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LoginError::Kind::Other);
  EXPECT_EQ(r.error().message, msg::LOGIN_HTTP_STATUS.str() + "500");

  // Nothing is expected to listen on loopback port 1, so the send itself fails, which is also
  // classed as Other.
  auto nowhere = TolmaClient::create("http://127.0.0.1:1");
  auto r2 = nowhere->login("alice", "secret");
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, LoginError::Kind::Other);
  EXPECT_TRUE(r2.error().message.starts_with(msg::LOGIN_SEND_FAILED.str())) << r2.error().message;
}

TEST_F(ClientTest, SessionFileIsPrivateAndHoldsOnlyTheId) {
  auto cl = alice();
  const auto path = TolmaClient::session_file_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_.path() / "xdg" / "kelpo" / "PelmDrive" / msg::SESSION_FILE_NAME.str());
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the session id and nothing more, not even a trailing newline.
  EXPECT_EQ(common::read_file(*path).value(), cl->session_id());
  cl->logout();
  EXPECT_FALSE(cl->is_connected());
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(ClientTest, ConnectionIsReusedAcrossRequests) {
  auto cl = alice();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(cl->file_list(""));
  // 21 exchanges are the login plus the 20 listings; a single new connection shows that one
  // connection carried them all.
  EXPECT_EQ(cl->exchanges(), 21u);
  EXPECT_EQ(cl->new_connections(), 1u);
}

TEST_F(ClientTest, DeadSessionIsReopenedOnceAndTheRequestResent) {
  // Each way the server can say "dead": a status or a mark in the body.
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {550, ""},
      {401, ""},
      {404, ""},
      {200, proto::REQUEST_OPEN.str() + proto::DEAD_MARK_1.str() + proto::REQUEST_CLOSE.str()},
      {200, proto::REQUEST_OPEN.str() + proto::DEAD_MARK_2.str() + proto::REQUEST_CLOSE.str()},
  };
  // Every case starts from a fresh login, so generation 2 means exactly one re-login happened and
  // the single-use fault was spent on the first try, letting the resent listing succeed.
  for (const auto& c : cases) {
    auto cl = alice();
    const auto first = cl->session_id();
    fault("request", c.status, c.body);
    auto r = cl->file_list("");
    ASSERT_TRUE(r) << c.status << " " << r.error().message;
    EXPECT_EQ(cl->session_generation(), 2u) << c.status;
    EXPECT_NE(cl->session_id(), first);
  }
}

TEST_F(ClientTest, DeadTwiceGivesSessionLost) {
  auto cl = alice();
  // The count of 2 makes both the original request and its resend fail, so the client gives up
  // after one re-login instead of looping.
  fault("request", 550, "", 0, false, 2);
  auto r = cl->file_list("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::NotConnected);
  EXPECT_EQ(r.error().message, msg::SESSION_LOST.str());
  EXPECT_EQ(cl->session_generation(), 2u);  // exactly one re-login
  EXPECT_TRUE(cl->file_list(""));           // the next call uses the new session
}

TEST_F(ClientTest, KilledSessionIsNoticedFromTheServersOwnAnswer) {
  auto cl = alice();
  // No fault is injected here: the session really ends on the server, and the client must notice
  // it from the server's real answer.
  svc().kill("alice");
  ASSERT_TRUE(cl->dir_create("after-kill"));
  EXPECT_EQ(cl->session_generation(), 2u);
}

TEST_F(ClientTest, RequestTransportFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int delay_ms;
    bool drop;
    IoError::Kind kind;
    std::string message;  // empty: any text
  };
  const Case cases[] = {
      {"server error", 503, "", 0, false, IoError::Kind::ConnectionReset, msg::HTTP_STATUS_FAILED.str() + "503"},
      {"dropped", 0, "", 0, true, IoError::Kind::ConnectionReset, ""},
      {"delay past time-out", 0, "", 1500, false, IoError::Kind::ConnectionReset, ""},
      {"not a reply", 200, "<html>hello</html>", 0, false, IoError::Kind::ConnectionReset, msg::BAD_REPLY.str()},
      {"empty", 200, "", 0, false, IoError::Kind::ConnectionReset, msg::BAD_REPLY.str()},
      {"not UTF-8", 200, "\xff\xfe\x80<tolma", 0, false, IoError::Kind::ConnectionReset, msg::BAD_REPLY.str()},
      {"server error text", 200, "<tolma><error errorText=\"disk on fire\"/></tolma>", 0, false,
       IoError::Kind::Other, msg::SERVER_ERROR.str() + "disk on fire"},
  };
  ClientOptions opts;
  // 500 ms is below the 1500 ms delay case, so that case must end by time-out; the 1400 ms bound
  // checks no case waits out the injected delay.
  opts.request_timeout = 500ms;
  auto cl = alice(opts);
  for (const auto& c : cases) {
    fault("request", c.status, c.body, c.delay_ms, c.drop);
    const auto started = std::chrono::steady_clock::now();
    auto r = cl->file_list("");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << c.name;
    // Transport trouble, bad replies and server error text all keep the session; only the
    // dead-session answers above trigger a re-login.
    EXPECT_EQ(cl->session_generation(), 1u) << c.name;  // none of these is a dead session
  }
  // With the fault queue spent, the same client works again, so none of these failures left it
  // unusable.
  EXPECT_TRUE(cl->file_list(""));
}

TEST_F(ClientTest, ConcurrentCallersShareOneRelogin) {
  auto cl = alice();
  svc().kill("alice");
  // The session is killed on the server and also marked dead locally, so every thread finds no
  // session when it starts.
  cl->mark_session_dead(cl->session_id());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (cl->file_list("")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Generation 2 and a single server session show the eight callers waited on one shared re-login
  // rather than each logging in.
  EXPECT_EQ(cl->session_generation(), 2u);
  EXPECT_EQ(svc().sessions().snapshot().size(), 1u);
}

TEST_F(ClientTest, ReloginBacksOffThroughTheClock) {
  auto clock = std::make_shared<FakeClock>();
  auto cl = alice({}, clock);
  cl->mark_session_dead(cl->session_id());
  fault("login", 500, "", 0, false, 100);
  const std::size_t before = faults_left();
  std::size_t attempts = 0;
  // Failed login attempts each consume one fault, so this counts the logins tried since the last
  // check: 1 means try_relogin reached the server, 0 means back-off held it back.
  auto attempted = [&] { return before - faults_left() - attempts; };
  // The waits grow 5, 30, 120 and 300 seconds and then stay at 300. Trace for the first: one try
  // fails; at 5 s minus 1 ms no login is tried; after the last millisecond the next round's try
  // goes through.
  for (int delay : {5, 30, 120, 300, 300}) {
    EXPECT_FALSE(cl->try_relogin());
    ASSERT_EQ(attempted(), 1u) << "delay " << delay;
    ++attempts;
    clock->advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_FALSE(cl->try_relogin());
    EXPECT_EQ(attempted(), 0u) << "tried before " << delay << " s passed";
    auto r = cl->active_session();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, msg::NO_SESSION.str());
    clock->advance(1ms);
  }
  svc().faults().clear();
  // Once the faults are cleared, the waiting period already passed allows the login and it
  // succeeds.
  EXPECT_TRUE(cl->try_relogin());
  // One success starts the sequence over.
  cl->mark_session_dead(cl->session_id());
  fault("login", 500, "", 0, false, 100);
  EXPECT_FALSE(cl->try_relogin());
  // After that success the next failure waits only the first 5 seconds again, not the 300 reached
  // before.
  clock->advance(5s);
  svc().faults().clear();
  EXPECT_TRUE(cl->try_relogin());
}

TEST_F(ClientTest, RejectedReloginStopsUntilLoginSucceeds) {
  auto cl = alice();
  cl->mark_session_dead(cl->session_id());
  // An error reply with this errorNum is treated as refused credentials, unlike the 500 statuses
  // of the back-off test.
  fault("login", 200, "<tolma><error errorText=\"bad\" errorNum=\"515\"/></tolma>");
  EXPECT_FALSE(cl->try_relogin());
  EXPECT_TRUE(cl->auth_failed());
  fault("login", 500, "", 0, false, 10);
  const auto left = faults_left();
  auto r = cl->file_list("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::NotConnected);
  EXPECT_EQ(r.error().message, msg::AUTH_FAILED_NO_SESSION.str());
  // No injected login fault was consumed: with auth_failed set, the client does not try to log in
  // again on its own.
  EXPECT_EQ(faults_left(), left);  // no login was even tried
  svc().faults().clear();
  // Only an explicit login with credentials clears the refused state.
  ASSERT_TRUE(cl->login("alice", "secret"));
  EXPECT_FALSE(cl->auth_failed());
  EXPECT_TRUE(cl->file_list(""));
}

TEST_F(ClientTest, StaleOrEmptyDeadReportKeepsTheSession) {
  auto cl = alice();
  const auto id = cl->session_id();
  // An empty id and an id that is not the current one are both ignored; only the current id drops
  // the session.
  cl->mark_session_dead("");
  cl->mark_session_dead(id + "x");
  EXPECT_EQ(cl->session_id(), id);
  cl->mark_session_dead(id);
  EXPECT_FALSE(cl->is_connected());
}

TEST_F(ClientTest, NoCredentialsMeansNoSession) {
  auto cl = client();
  // A client that never logged in has no credentials to re-login with, so the call fails without a
  // session.
  auto r = cl->file_list("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::NotConnected);
  EXPECT_EQ(r.error().message, msg::NO_SESSION.str());
}

TEST_F(ClientTest, FileStorageRoundTrip) {
  auto cl = alice();
  ASSERT_TRUE(cl->dir_create("Docs/Deep"));
  ASSERT_TRUE(cl->file_write("Docs/hello & <you>.txt", "hi there"));
  // A name starting with '$' at the root; the root listing below must not show it.
  ASSERT_TRUE(cl->dir_create("$system"));
  auto list = cl->file_list("Docs");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, FileEntry> by_name;
  for (const auto& e : *list) by_name[e.name] = e;
  ASSERT_TRUE(by_name.contains("Deep"));
  EXPECT_TRUE(by_name["Deep"].is_dir);
  // The listing gives names exactly as the reply text holds them, with the markup escapes still in
  // place, while writes take the plain name.
  ASSERT_TRUE(by_name.contains("hello &amp; &lt;you&gt;.txt"));  // names come raw
  EXPECT_EQ(by_name["hello &amp; &lt;you&gt;.txt"].size, 8u);
  EXPECT_FALSE(by_name["hello &amp; &lt;you&gt;.txt"].modified.empty());

  auto root = cl->file_list("");
  ASSERT_TRUE(root);
  for (const auto& e : *root) EXPECT_FALSE(e.name.starts_with('$')) << e.name;

  auto totals = cl->dir_info("");
  ASSERT_TRUE(totals);
  // 8 bytes is the length of "hi there", the only file written; the empty folders add nothing to
  // either total.
  EXPECT_EQ(totals->bytes_used, 8u);
  EXPECT_EQ(totals->files, 1u);
  EXPECT_GT(totals->bytes_limit, 0u);
  EXPECT_GT(totals->files_limit, 0u);

  ASSERT_TRUE(cl->file_remove("Docs/hello & <you>.txt"));
  ASSERT_TRUE(cl->dir_remove("Docs/Deep"));
  EXPECT_TRUE(cl->file_list("Docs")->empty());
  auto missing = cl->file_remove("Docs/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::Other);
  // Removing a file that does not exist is a plain Other error that carries the server's not-found
  // text.
  EXPECT_NE(missing.error().message.find(proto::ERR_NOT_FOUND.str()), std::string::npos);
}

TEST_F(ClientTest, UploadAndDownloadStreamWithDigests) {
  auto cl = alice();
  // 3 MiB, enough to make the transfer stream in pieces rather than fit one small reply.
  const std::string content = random_bytes(3u << 20, 7);
  const fs::path local = dir_.path() / "local";
  fs::create_directories(local);
  write_local(local / "big.bin", content);
  ASSERT_TRUE(cl->dir_create("dir a"));
  auto up = cl->upload("dir a/x #1.PDF", local / "big.bin");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->size, content.size());
  EXPECT_EQ(up->sha256, sha256_of(content));
  EXPECT_EQ(common::read_file(files_of("alice") / "dir a" / "x #1.PDF").value(), content);

  auto down = cl->download("dir a/x #1.PDF", local / "copy.pdf");
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(down->size, content.size());
  EXPECT_EQ(down->sha256, sha256_of(content));
  // The download goes to a temporary file beside the target, so it can be moved into place on the
  // same file system.
  EXPECT_EQ(down->temp_file.parent_path(), local);
  EXPECT_TRUE(down->temp_file.filename().string().starts_with(common::kTempPrefix));
  EXPECT_EQ(common::read_file(down->temp_file).value(), content);
  EXPECT_FALSE(fs::exists(local / "copy.pdf"));  // the caller moves it into place

  // The empty file checks that a zero-byte upload and download work and report the empty-content
  // digest.
  write_local(local / "empty", "");
  ASSERT_TRUE(cl->upload("empty", local / "empty"));
  auto empty = cl->download("empty", local / "empty2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->sha256, sha256_of(""));
}

TEST_F(ClientTest, UploadStatusRules) {
  auto cl = alice();
  const fs::path local = dir_.path() / "f.txt";
  write_local(local, "data");
  struct Case {
    int status;
    std::string body;
    IoError::Kind kind;
    std::string message;
    bool session_dropped;
  };
  // 404 and 550 mean a dead session and drop it; 502 is a transport failure; a 413 with error text
  // and a 403 with a plain body each map to their own fixed message.
  const Case cases[] = {
      {404, "", IoError::Kind::NotConnected, msg::SESSION_LOST.str(), true},
      {550, "", IoError::Kind::NotConnected, msg::SESSION_LOST.str(), true},
      {502, "", IoError::Kind::ConnectionReset, msg::HTTP_STATUS_FAILED.str() + "502", false},
      {413, "<tolma><error errorText=\"upload is too large\"/></tolma>", IoError::Kind::Other,
       "File too large (server limit exceeded)", false},
      {403, "forbidden", IoError::Kind::Other, "Upload failed: HTTP 403", false},
  };
  for (const auto& c : cases) {
    const auto generation = cl->session_generation();
    fault("upload", c.status, c.body);
    auto r = cl->upload("f.txt", local);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().message, c.message) << c.status;
    EXPECT_EQ(cl->is_connected(), !c.session_dropped) << c.status;
    // The generation stays the same even when the session is dropped: the upload is not retried
    // after a re-login.
    EXPECT_EQ(cl->session_generation(), generation) << "an upload is never resent";
    EXPECT_FALSE(fs::exists(files_of("alice") / "f.txt"));
    // Each case re-logs in here, so the next case starts connected again.
    auto next = cl->active_session();  // the next operation re-logs in
    ASSERT_TRUE(next) << next.error().message;
  }
  // A local file that cannot be opened fails as Other before any server trouble is involved.
  auto missing = cl->upload("f.txt", dir_.path() / "no-such-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::Other);
}

TEST_F(ClientTest, ServerSizeLimitIsReportedAsTooLarge) {
  // A real limit of 1000 bytes against 5000 bytes gives the same message as the injected 413
  // above.
  start_server([](tolma_server::ServerOptions& o) { o.max_upload = 1000; });
  auto cl = alice();
  const fs::path local = dir_.path() / "big";
  write_local(local, random_bytes(5000, 1));
  auto r = cl->upload("big", local);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File too large (server limit exceeded)");
}

TEST_F(ClientTest, DownloadStatusRulesLeaveNoTemporaryFile) {
  auto cl = alice();
  ASSERT_TRUE(cl->file_write("a.txt", "abc"));
  const fs::path local = dir_.path() / "dl";
  fs::create_directories(local);
  struct Case {
    int status;
    bool drop;
    IoError::Kind kind;
    std::string message;
    bool session_dropped;
  };
  // For downloads 404 and 401 are plain Other errors, not a dead session as for requests; only 550
  // drops the session, and a dropped connection is Other here.
  const Case cases[] = {
      {550, false, IoError::Kind::NotConnected, msg::SESSION_LOST.str(), true},
      {404, false, IoError::Kind::Other, msg::DOWNLOAD_HTTP_STATUS.str() + "404", false},
      {401, false, IoError::Kind::Other, msg::DOWNLOAD_HTTP_STATUS.str() + "401", false},
      {503, false, IoError::Kind::ConnectionReset, msg::HTTP_STATUS_FAILED.str() + "503", false},
      {0, true, IoError::Kind::Other, "", false},
  };
  for (const auto& c : cases) {
    fault("download", c.status, "", 0, c.drop);
    auto r = cl->download("a.txt", local / "a.txt");
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(cl->is_connected(), !c.session_dropped) << c.status;
    // Whatever the failure, the temporary file of the broken download is removed.
    EXPECT_TRUE(temp_files_in(local).empty()) << c.status;
    ASSERT_TRUE(cl->active_session());
  }
  auto missing = cl->download("nope.txt", local / "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::Other);
  EXPECT_TRUE(temp_files_in(local).empty());
  // After all the failures a normal download of the same file still delivers its content.
  auto ok = cl->download("a.txt", local / "a.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(common::read_file(ok->temp_file).value(), "abc");
}

TEST_F(ClientTest, StalledTransfersEnd) {
  ClientOptions opts;
  // A transfer that makes no progress for one second is ended; the injected 4 s delay is far past
  // that.
  opts.stall_time = 1s;
  auto cl = alice(opts);
  ASSERT_TRUE(cl->file_write("a.txt", "abc"));
  const fs::path local = dir_.path() / "f";
  write_local(local, "data");
  fault("download", 0, "", 4000);
  auto started = std::chrono::steady_clock::now();
  auto d = cl->download("a.txt", dir_.path() / "a.txt");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, IoError::Kind::ConnectionReset);
  // The 3500 ms bound shows the stall time, not the injected delay, ends the transfer; the same
  // holds for the upload below.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  fault("upload", 0, "", 4000);
  started = std::chrono::steady_clock::now();
  auto u = cl->upload("f", local);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind, IoError::Kind::ConnectionReset);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
}

TEST_F(ClientTest, Subscriptions) {
  ASSERT_TRUE(svc().grant("bob", "Shared", "alice", "lr"));
  ASSERT_TRUE(svc().grant("bob", "Other", "alice", "lr"));
  auto cl = alice();
  // One subscription made through the client and one straight on the server; the listing must
  // return both.
  ASSERT_TRUE(cl->file_subscribe("~bob/Shared"));
  ASSERT_TRUE(svc().subscribe("alice", "~bob/Other"));
  auto subs = cl->file_sub_list();
  ASSERT_TRUE(subs) << subs.error().message;
  ASSERT_EQ(subs->size(), 2u);
  std::set<std::string> raws;
  for (const auto& s : *subs) {
    raws.insert(s.raw);
    EXPECT_EQ(s.owner, "bob");
  }
  EXPECT_EQ(raws, (std::set<std::string>{"~bob/Shared", "~bob/Other"}));
  // Once subscribed, the other account's folder can be listed through its ~owner path.
  auto shared = cl->file_list("~bob/Shared");
  EXPECT_TRUE(shared) << shared.error().message;
}

TEST_F(ClientTest, LocksBetweenTwoAccounts) {
  ASSERT_TRUE(svc().grant("alice", "Team", "bob", "lrwd"));
  auto a = alice();
  ASSERT_TRUE(a->file_write("Team/plan & <b>.docx", "x"));
  auto b = client();
  ASSERT_TRUE(b->login("bob", "hunter2"));

  auto none = a->file_lock_test("Team/plan & <b>.docx");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  // Locking a name with markup characters returns a non-empty token; the other account sees the
  // lock through the ~alice path with the owner and expiry given here.
  auto token = a->file_lock_acquire("Team/plan & <b>.docx", "20991231T235959", "alice");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_FALSE(token->empty());
  auto seen = b->file_lock_test("~alice/Team/plan & <b>.docx");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->owner, "alice");
  EXPECT_EQ((*seen)->expires, "20991231T235959");

  // A second lock on a locked file is refused with the server's locked error text.
  auto refused = b->file_lock_acquire("~alice/Team/plan & <b>.docx", "20991231T235959", "bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoError::Kind::Other);
  EXPECT_NE(refused.error().message.find(proto::ERR_LOCKED.str()), std::string::npos);

  // A refresh with the token changes the expiry the other account sees; releasing with the token
  // removes the lock.
  ASSERT_TRUE(a->file_lock_refresh("Team/plan & <b>.docx", *token, "20991231T235900"));
  EXPECT_EQ((*b->file_lock_test("~alice/Team/plan & <b>.docx"))->expires, "20991231T235900");
  ASSERT_TRUE(a->file_lock_release("Team/plan & <b>.docx", *token));
  EXPECT_FALSE(*b->file_lock_test("~alice/Team/plan & <b>.docx"));
}

TEST_F(ClientTest, AccessListsPasswordsAndAttributes) {
  auto cl = alice();
  ASSERT_TRUE(cl->dir_create("Share"));
  ASSERT_TRUE(cl->set_acl("Share", "bob", "lr"));
  ASSERT_TRUE(cl->set_acl("Share", "carol", "lrw"));
  // Setting rights for a key already in the list replaces them rather than adding a second entry.
  ASSERT_TRUE(cl->set_acl("Share", "bob", "lrwd"));
  EXPECT_EQ(cl->get_acl("Share").value(), (KeyValueList{{"bob", "lrwd"}, {"carol", "lrw"}}));
  ASSERT_TRUE(cl->remove_acl("Share", "bob"));
  ASSERT_TRUE(cl->remove_acl("Share", "Carol"));  // another key: nothing removed
  EXPECT_EQ(cl->get_acl("Share").value(), (KeyValueList{{"carol", "lrw"}}));
  ASSERT_TRUE(cl->remove_acl("Share", "carol"));
  EXPECT_TRUE(cl->get_acl("Share").value().empty());

  // The owner of the folder holds every right.
  EXPECT_EQ(cl->get_my_rights("Share").value(), "lrwdai");

  EXPECT_EQ(cl->get_access_pwd("Share").value(), "");
  ASSERT_TRUE(cl->set_access_pwd("Share", "p&ss<1>"));
  // Like file names, the password comes back as the reply's raw text, with its escapes.
  EXPECT_EQ(cl->get_access_pwd("Share").value(), "p&amp;ss&lt;1&gt;");  // raw reply text
  // A non-empty password reports the key form; clearing it to empty turns that off.
  EXPECT_TRUE(cl->access_pwd_has_key_form("Share").value());
  ASSERT_TRUE(cl->set_access_pwd("Share", ""));
  EXPECT_EQ(cl->get_access_pwd("Share").value(), "");
  EXPECT_FALSE(cl->access_pwd_has_key_form("Share").value());

  ASSERT_TRUE(cl->set_custom_attr("Share", "album", "one"));
  ASSERT_TRUE(cl->set_custom_attr("Share", "cover", "a & b"));
  ASSERT_TRUE(cl->set_custom_attr("Share", "album", "two"));
  auto b = client();
  ASSERT_TRUE(b->login("bob", "hunter2"));
  // Another account may not read the access list of a folder it was given no rights to, and gets
  // the server's access-right error.
  auto denied = b->get_acl("~alice/Share");
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message.find(proto::ERR_ACCESS_RIGHT.str()), std::string::npos);
}

TEST_F(ClientTest, TlsIsVerified) {
  const fs::path cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
  const fs::path wrong_cert = dir_.path() / "wrong.pem", wrong_key = dir_.path() / "wrong-key.pem";
  // Makes a self-signed certificate for the given names with the openssl command line; false if
  // the command fails.
  auto make_cert = [](const fs::path& c, const fs::path& k, const std::string& san) {
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test -keyout '" +
                            k.string() + "' -out '" + c.string() + "' -addext 'subjectAltName=" + san +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  ASSERT_TRUE(make_cert(cert, key, "DNS:localhost,IP:127.0.0.1"));
  ASSERT_TRUE(make_cert(wrong_cert, wrong_key, "DNS:elsewhere.example"));

  // Three cases: the right certificate trusted, the right certificate not trusted, and a trusted
  // certificate for another host name; only the first may log in.
  for (const auto& [c, k, trusted, ok] : {std::tuple{cert, key, true, true}, std::tuple{cert, key, false, false},
                                          std::tuple{wrong_cert, wrong_key, true, false}}) {
    start_server([&](tolma_server::ServerOptions& o) {
      o.tls_cert = c.string();
      o.tls_key = k.string();
    });
    ASSERT_TRUE(server_->url().starts_with("https://"));
    // SSL_CERT_FILE points the trust store at the test certificate, or is unset so the self-signed
    // certificate is not trusted.
    ScopedEnv bundle("SSL_CERT_FILE", trusted ? std::optional(c.string()) : std::nullopt);
    auto cl = client();
    auto r = cl->login("alice", "secret");
    EXPECT_EQ(r.has_value(), ok) << c << " trusted=" << trusted;
    if (!ok) {
      EXPECT_EQ(r.error().kind, LoginError::Kind::Other);
      continue;
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(cl->file_list(""));
    // Five listings over one connection show TLS connections are reused just like plain ones.
    EXPECT_EQ(cl->new_connections(), 1u);
  }
}

}  // namespace
}  // namespace pelm::tolma
