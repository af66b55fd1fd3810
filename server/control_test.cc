// Test controls (faults, admin API), restart on the same data directory, TLS,
// and a slow exchange not stalling other sessions.
#include <chrono>
#include <cstdlib>
#include <future>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tolma_server::test {
namespace {

using nlohmann::json;
using Ms = std::chrono::milliseconds;

using ControlTest = ServerFixture;

// Each case queues one fault and checks that other exchange kinds pass it by. It then spends the
// fault's count on the kind it targets and expects that kind to succeed again.
TEST_F(ControlTest, FaultsHitTheNextExchangesOfTheirKind) {
  string sid = login("alice", "secret");
  ASSERT_TRUE(put(sid, "f.txt", "content").ok());
  // Each exchange kind, as the client makes it.
  std::map<string, std::function<Reply()>> exchange = {
      {"login", [&] { return login_raw("alice", "secret"); }},
      {"request", [&] { return request(sid, info_req()); }},
      {"upload", [&] { return upload(sid, "up_f", "x"); }},
      {"download", [&] { return download(sid, "f.txt"); }},
  };
  struct Case {
    string fault;      // JSON for /_admin/faults
    string hit;        // the exchange kind that should meet it
    int count;         // how many exchanges meet it
    int status;        // status they get (0: dropped connection)
    string body;
  };
  const Case cases[] = {
      {R"({"kind":"request","count":2,"status":550,"body":""})", "request", 2, 550, ""},
      {R"({"kind":"login","count":1,"status":500,"body":"<down/>"})", "login", 1, 500, "<down/>"},
      {R"({"kind":"upload","count":1,"status":503,"body":"busy"})", "upload", 1, 503, "busy"},
      {R"({"kind":"download","count":1,"status":502,"body":""})", "download", 1, 502, ""},
      {R"({"kind":"any","count":1,"status":418,"body":"teapot"})", "download", 1, 418, "teapot"},
      {R"({"kind":"request","count":1,"drop":true})", "request", 1, 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(admin("faults", c.fault).status, 200) << c.fault;
    for (const auto& [kind, run] : exchange) {
      // Running the targeted kind here would spend one use of the fault before the uses below are
      // counted.
      if (kind == c.hit) continue;
      // An "any" fault goes to whichever exchange comes first, so any run here would consume it;
      // the leak check is skipped for it.
      if (c.fault.find("\"any\"") != string::npos) continue;
      // FaultQueue::take hands out only faults whose kind matches, so these runs leave the queued
      // fault in place.
      EXPECT_NE(run().status, c.status) << c.fault << " leaked into " << kind;
    }
    for (int i = 0; i < c.count; ++i) {
      Reply r = exchange[c.hit]();
      EXPECT_EQ(r.status, c.status) << c.fault << " #" << i;
      // A dropped connection has no body worth comparing.
      if (c.status != 0) {
        EXPECT_EQ(r.body, c.body) << c.fault;
      }
    }
    // Once count uses are taken, take has erased the fault, so the next exchange of that kind gets
    // the normal 200.
    Reply after = exchange[c.hit]();
    EXPECT_EQ(after.status, 200) << c.fault << ": used up after " << c.count;
  }
}

TEST_F(ControlTest, DelayFaultSlowsOneExchangeWithoutStallingOtherSessions) {
  string alice = login("alice", "secret");
  string bob = login("bob", "hunter2");
  ASSERT_TRUE(put(alice, "f.txt", "content").ok());
  // Queues one download, delayed 1.5 s; request exchanges and bob's session are not targeted.
  ASSERT_EQ(admin("faults", R"({"kind":"download","count":1,"delay_ms":1500})").status, 200);
  auto slow = std::async(std::launch::async, [&] {
    // Uses its own client, so the delayed download holds a connection that the fixture's client
    // does not share.
    httplib::Client other(server->url());
    auto start = std::chrono::steady_clock::now();
    auto r = other.Get(S(proto::SESSION_PATH) + alice + S(proto::DOWNLOAD_SEGMENT) + "f.txt");
    return std::make_pair(r ? r->body : string(), std::chrono::steady_clock::now() - start);
  });
  // Gives the download time to reach its delay before bob's requests start.
  std::this_thread::sleep_for(Ms(200));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(request(bob, info_req()).ok());
  // Twenty requests finishing in under a second, while the download waits 1.5 s, show that the
  // delay holds up only its own exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(1000));
  auto [body, took] = slow.get();
  EXPECT_EQ(body, "content");
  // The download still answers in full, and no sooner than the delay.
  EXPECT_GE(took, Ms(1500));
}

TEST_F(ControlTest, AdminApiNeedsTheTokenAndValidBodies) {
  auto state = [&](const string& token) {
    return to_reply(http->Get("/_admin/state", {{"Authorization", "Bearer " + token}}));
  };
  // A wrong token and a missing Authorization header both get 401, as does a write endpoint called
  // with a wrong token.
  EXPECT_EQ(state("wrong").status, 401);
  EXPECT_EQ(to_reply(http->Get("/_admin/state")).status, 401);
  EXPECT_EQ(admin("kill", R"({"account":"alice"})", "wrong").status, 401);
  // Each body differs from an accepted one: it is not JSON, is not an object, has owner nobody,
  // has a path climbing out with "..", has an unknown right letter, lacks rights, has a subscribe
  // path without the ~owner/ prefix, has an unknown fault kind, has a non-numeric count, or mails
  // account nobody.
  const std::pair<const char*, const char*> bad[] = {
      {"grant", "not json"},
      {"grant", R"(["array"])"},
      {"grant", R"({"owner":"nobody","path":"x","account":"bob","rights":"l"})"},
      {"grant", R"({"owner":"alice","path":"../x","account":"bob","rights":"l"})"},
      {"grant", R"({"owner":"alice","path":"x","account":"bob","rights":"lq"})"},
      {"grant", R"({"owner":"alice","path":"x","account":"bob"})"},
      {"subscribe", R"({"account":"bob","path":"Shared"})"},
      {"faults", R"({"kind":"everything","count":1})"},
      {"faults", R"({"kind":"request","count":"many"})"},
      {"mail", R"({"account":"nobody","from":"a","subject":"s","body":"b"})"},
  };
  for (const auto& [endpoint, body] : bad) {
    Reply r = admin(endpoint, body);
    EXPECT_EQ(r.status, 400) << endpoint << " " << body;
    // Every refusal carries a JSON object with an error member.
    EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
  }
  // The two rejected fault bodies must not have queued anything.
  EXPECT_TRUE(server->service().faults().snapshot().empty());
}

TEST_F(ControlTest, AdminApiSetsUpSharingAndReportsState) {
  string sid = login("bob", "hunter2");
  // The grant also creates the directory under alice's files, which is checked next.
  ASSERT_EQ(admin("grant", R"({"owner":"alice","path":"Shared/Deep","account":"bob","rights":"lrwd"})").status, 200);
  EXPECT_TRUE(fs::is_directory(files_of("alice") / "Shared/Deep"));
  ASSERT_EQ(admin("subscribe", R"({"account":"bob","path":"~alice/Shared/Deep"})").status, 200);
  ASSERT_EQ(admin("mail", R"({"account":"bob","from":"alice","subject":"hi","body":"<p>x</p>"})").status, 200);
  // Bob writes through the granted w right, using the ~alice/ path form.
  EXPECT_TRUE(request(sid, write_req("~alice/Shared/Deep/x.txt", base64("x"))).ok());

  // State is read with the configured admin token.
  json st = json::parse(to_reply(http->Get("/_admin/state", {{"Authorization", string("Bearer ") + kAdminToken}})).body);
  EXPECT_EQ(st["acl"][0]["owner"], "alice");
  EXPECT_EQ(st["acl"][0]["path"], "Shared/Deep");
  EXPECT_EQ(st["acl"][0]["rights"], "lrwd");
  EXPECT_EQ(st["subscriptions"]["bob"][0], "~alice/Shared/Deep");
  EXPECT_EQ(st["mailbox"]["bob"], 1);
  // Only bob's login from the start of this test is open.
  ASSERT_EQ(st["sessions"].size(), 1u);
  EXPECT_EQ(st["sessions"][0]["account"], "bob");

  Reply killed = admin("kill", R"({"account":"bob"})");
  // kill answers with how many sessions it ended.
  EXPECT_EQ(json::parse(killed.body)["killed"], 1);
  // The killed session's next request answers with the dead-session mark.
  EXPECT_NE(request(sid, info_req()).body.find(proto::DEAD_MARK_2), string::npos);
}

class NoAdminTest : public ServerFixture {
  // Clearing the token switches the admin API off altogether.
  void adjust(ServerOptions& opt) override { opt.admin_token.clear(); }
};

TEST_F(NoAdminTest, AdminApiIsAbsentWithoutAToken) {
  // Both the read and the write endpoint answer 404, as if absent, rather than 401, even to an
  // empty bearer token.
  EXPECT_EQ(to_reply(http->Get("/_admin/state", {{"Authorization", "Bearer "}})).status, 404);
  EXPECT_EQ(admin("kill", R"({"account":"alice"})", "").status, 404);
}

class RestartTest : public ServerFixture {
 protected:
  void adjust(ServerOptions& opt) override {
    if (second_start) opt.users.clear();  // accounts come from the data directory
  }
  // Set just before restart, so that only the second start drops the configured users and later
  // logins must rely on stored accounts.
  bool second_start = false;
};

// Builds one of each kind of state, restarts, then checks which kinds persist: sessions and staged
// uploads are lost, and the rest is kept.
TEST_F(RestartTest, StateSurvivesARestartOnTheSameDataDirectory) {
  string alice = login("alice", "secret");
  ASSERT_TRUE(request(alice, mkdir_req("Shared")).ok());
  ASSERT_TRUE(put(alice, "Shared/doc.txt", "kept").ok());
  ASSERT_TRUE(request(alice, acl_write_req("Shared", {{"bob", "lr"}})).ok());
  ASSERT_TRUE(request(alice, pwd_set_req("Shared", "k3y")).ok());
  string bob = login("bob", "hunter2");
  ASSERT_TRUE(request(bob, subscribe_req("~alice/Shared")).ok());
  // The lock expires an hour ahead on the fixture clock, so it is still held after the restart.
  ASSERT_TRUE(request(alice, lock_acquire_req("Shared/doc.txt", expiry_text(clock->wall_now() + std::chrono::hours(1), true), "alice")).ok());
  ASSERT_EQ(upload(alice, "up_pending", "never stored").status, 200);

  // The database file must be readable and writable by its owner only (mode 0600).
  EXPECT_EQ(fs::status(data_dir() / "tolma.sqlite").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  second_start = true;
  restart();

  EXPECT_NE(request(alice, info_req()).body.find(proto::DEAD_MARK_1), string::npos) << "sessions do not survive";
  alice = login("alice", "secret");
  bob = login("bob", "hunter2");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  // Bob reads through the ACL kept from before the restart.
  EXPECT_EQ(download(bob, "~alice/Shared/doc.txt").body, "kept");
  EXPECT_NE(request(bob, subs_req()).body.find("~alice/Shared"), string::npos);
  EXPECT_NE(request(alice, attr_read_req("Shared", proto::ACCESS_PWD_SELECTOR)).body.find("k3y"), string::npos);
  EXPECT_NE(request(bob, lock_test_req("~alice/Shared/doc.txt")).body.find("<owner>alice</owner>"), string::npos);
  EXPECT_FALSE(request(alice, store_req("up_pending", "late.txt", "text/plain")).ok()) << "staged uploads are dropped";
}

class TlsTest : public ServerFixture {
 protected:
  // The certificate is made before ServerFixture::SetUp runs, so the files exist when the server
  // is set up with the paths from adjust.
  void SetUp() override {
    cert = (dir.path / "cert.pem").string();
    key = (dir.path / "key.pem").string();
    string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
                 " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
    ServerFixture::SetUp();
  }
  void adjust(ServerOptions& opt) override {
    opt.tls_cert = cert;
    opt.tls_key = key;
  }
  string cert, key;
};

TEST_F(TlsTest, ServesLoginOverTlsOnly) {
  ASSERT_EQ(server->url().rfind("https://127.0.0.1:", 0), 0u) << server->url();
  httplib::SSLClient tls("127.0.0.1", server->port());
  // The self-signed certificate serves as its own CA, so verification can succeed against this
  // server.
  tls.set_ca_cert_path(cert.c_str());
  tls.enable_server_certificate_verification(true);
  auto r = tls.Post(S(proto::LOGIN_PATH), S(proto::LOGIN_FORM_HEAD) + "alice" + S(proto::LOGIN_FORM_MID) + "secret" +
                    S(proto::LOGIN_FORM_TAIL), S(proto::LOGIN_BODY_TYPE).c_str());
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  // A successful login carries a 32-character session id.
  EXPECT_EQ(attr(r->body, proto::SESSION_ATTR).size(), 32u);
  httplib::Client plain("127.0.0.1", server->port());
  // A short read timeout keeps the test from hanging if the server waits for a TLS handshake that
  // never comes.
  plain.set_read_timeout(2);
  auto p = plain.Post(S(proto::LOGIN_PATH), "x", "text/plain");
  // Plain HTTP on the TLS port either fails or gets 400.
  EXPECT_TRUE(!p || p->status == 400);
}

TEST(TlsOptions, MissingOrBadFilesAreReported) {
  TempDir dir;
  ServerOptions opt;
  opt.data_dir = dir.path / "data";
  opt.tls_cert = (dir.path / "none.pem").string();
  // A certificate without a key: start fails.
  TolmaServer half(opt);
  EXPECT_FALSE(half.start());
  // Key and certificate name the same file, which does not exist, so start still fails.
  opt.tls_key = opt.tls_cert;
  TolmaServer missing(opt);
  EXPECT_FALSE(missing.start());
}

}  // namespace
}  // namespace tolma_server::test

namespace tolma_server::test {
namespace {

// A stop right after start must not leave the listener running (and the
// stop waiting for it forever).
TEST(ServerLifecycle, StopRightAfterStartReturns) {
  TempDir dir;
  ServerOptions opt;
  opt.data_dir = dir.path / "data";
  // Runs twenty rounds, because a stop racing the listener's startup need not show in a single
  // round.
  for (int i = 0; i < 20; ++i) {
    // Runs on another thread so that a hang shows as a timed-out wait rather than a blocked test.
    auto done = std::async(std::launch::async, [&] {
      TolmaServer server(opt);
      ASSERT_TRUE(server.start());
      server.stop();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "round " << i;
  }
}

}  // namespace
}  // namespace tolma_server::test
