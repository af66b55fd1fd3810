// Session-client rules for reply shapes that tolma-server never produces on
// its own: arbitrary login answers, poll answers, HTML pages, malformed and
// slow replies. A scripted HTTP server answers each exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/scripted_http.h"
#include "support/temp_dir.h"
#include "tolma/messages.h"
#include "tolma/protocol.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

using test_support::ScopedEnv;
using test_support::ScriptedHttp;
using test_support::TempDir;
using namespace std::chrono_literals;

// Keeps the session file of these clients inside a temporary data directory.
class Sandbox : public ::testing::Test {
 protected:
  // Declared before xdg_ on purpose: members are built in declaration order, so the temporary
  // directory exists before xdg_ reads its path.
  TempDir data_;
  // Points XDG_DATA_HOME at the temporary directory, so a session file the client writes lands
  // there and not in the real data directory.
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
};

// These empty subclasses share the sandbox and only give each reply family its own test suite
// name.
class DownloadReplies : public Sandbox {};
class ListReplies : public Sandbox {};
class LockReplies : public Sandbox {};
class LoginReplies : public Sandbox {};
class PollReplies : public Sandbox {};
class RequestReplies : public Sandbox {};
class RightsReplies : public Sandbox {};

// A well-formed login reply carrying session id S1, name and real name; the table's only success
// row.
const std::string kLoginOk = R"(<tolma><login sesId="S1" userName="Alice" realName="A. L."/></tolma>)";

// One login row: an empty kind means the login must succeed, and message is compared only when
// kind is set.
struct LoginCase {
  const char* name;
  int status;
  std::string body;
  std::optional<LoginError::Kind> kind;  // nothing: success
  std::string message;
};

// The rows show the classification: errorNum 504 or 515 is Auth whatever the text, credential
// words match in any case, and a disabled account is Auth even under 403. Other server errors are
// Other and keep the server text. A bare 401 gives LOGIN_REJECTED. Any reply that cannot be read
// (bad UTF-8, a cut attribute, an 8 MiB body from 8u << 20) falls back to LOGIN_HTTP_STATUS
// followed by the status.
TEST_F(LoginReplies, ClassificationTable) {
  const LoginCase cases[] = {
      {"session", 200, kLoginOk, std::nullopt, ""},
      {"code 504 whatever the text", 200, R"(<e errorText="Try later" errorNum="504"/>)", LoginError::Kind::Auth,
       "Try later"},
      {"code 515", 200, R"(<e errorText="x" errorNum="515"/>)", LoginError::Kind::Auth, "x"},
      {"credential words, any case", 200, R"(<e errorText="InCorrect PassWord!" errorNum="1"/>)",
       LoginError::Kind::Auth, "InCorrect PassWord!"},
      {"disabled account", 403, R"(<e errorText="Account is disabled"/>)", LoginError::Kind::Auth,
       "Account is disabled"},
      {"other server error", 200, R"(<e errorText="maintenance" errorNum="9"/>)", LoginError::Kind::Other,
       "maintenance"},
      {"bare 401", 401, "", LoginError::Kind::Auth, msg::LOGIN_REJECTED.str()},
      {"bare 500", 500, "oops", LoginError::Kind::Other, msg::LOGIN_HTTP_STATUS.str() + "500"},
      {"not UTF-8", 200, "\xff\xfe\xfd sesId", LoginError::Kind::Other, msg::LOGIN_HTTP_STATUS.str() + "200"},
      {"truncated attribute", 200, R"(<login sesId="abc)", LoginError::Kind::Other,
       msg::LOGIN_HTTP_STATUS.str() + "200"},
      {"huge", 200, std::string(8u << 20, 'x'), LoginError::Kind::Other, msg::LOGIN_HTTP_STATUS.str() + "200"},
  };
  // Each row gets its own server and client, so the exchange count checked below starts from zero
  // every time.
  for (const auto& c : cases) {
    // The handler captures the row by reference; the row outlives the server, which is destroyed
    // at the end of the iteration.
    ScriptedHttp http([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/xml");
    });
    auto cl = TolmaClient::create(http.url());
    // The credentials hold a space, plus, at, ampersand and equals sign, so the body check below
    // proves form encoding: space to %20, + to %2B, @ to %40, & to %26, = to %3D.
    auto r = cl->login("a b+c@d", "p&w=1");
    ASSERT_EQ(r.has_value(), !c.kind) << c.name;
    if (c.kind) {
      EXPECT_EQ(r.error().kind, *c.kind) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    // Exactly one exchange per row: no classification, success or failure, leads to a second login
    // attempt.
    const auto seen = http.exchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, proto::LOGIN_PATH.str());
    EXPECT_EQ(seen[0].content_type, proto::LOGIN_BODY_TYPE.str());
    EXPECT_EQ(seen[0].body, proto::LOGIN_FORM_HEAD.str() + "a%20b%2Bc%40d" + proto::LOGIN_FORM_MID.str() +
                                "p%26w%3D1" + proto::LOGIN_FORM_TAIL.str());
  }
}

TEST_F(LoginReplies, IdentityAndEmptySession) {
  ScriptedHttp http([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<login sesId="" />)", "text/xml");
  });
  // Three trailing slashes on the base URL are stripped, so base_url() equals the server URL.
  auto cl = TolmaClient::create(http.url() + "///");
  EXPECT_EQ(cl->base_url(), http.url());
  // An empty sesId still counts as a successful login, but it leaves the client with no session.
  ASSERT_TRUE(cl->login("bob", "pw"));
  EXPECT_FALSE(cl->is_connected());  // an empty id counts as success but no session
  // With no userName in the reply, the canonical name is the typed one; the missing realName reads
  // as empty, and the generation counts this one login.
  EXPECT_EQ(cl->canonical_username(), "bob");
  EXPECT_EQ(cl->real_name(), "");
  EXPECT_EQ(cl->session_generation(), 1u);
}

// A server that logs in with ids S1, S2, ... and answers session requests
// with a scripted body.
struct SessionServer {
  // Atomic because the test reads it while the server handler may run on another thread; ++logins
  // makes the first id S1.
  std::atomic<int> logins{0};
  // Must be set before any non-login request arrives: calling an empty std::function throws
  // std::bad_function_call.
  std::function<void(const httplib::Request&, httplib::Response&)> on_session;
  // Declared after logins and on_session, so the members the handler uses are already built before
  // the server object exists.
  ScriptedHttp http{[this](const httplib::Request& req, httplib::Response& res) {
    if (req.path == proto::LOGIN_PATH.str()) {
      res.set_content("<tolma><login sesId=\"S" + std::to_string(++logins) + "\"/></tolma>", "text/xml");
      return;
    }
    on_session(req, res);
  }};
};

// Rows: a dead mark in a 200 body, or status 401, 404 or 550, means the session is dead. A 500 is
// Failed with POLL_HTTP_STATUS plus the code. Any other 200 body, even bad UTF-8, is handed back
// byte for byte.
TEST_F(PollReplies, OutcomeTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    PollOutcome::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"events", 200, "<TOLMA/>", PollOutcome::Kind::Body, ""},
      {"dead mark", 200, "<tolma>" + proto::POLL_DEAD_MARK.str() + "/></tolma>", PollOutcome::Kind::SessionDead, ""},
      {"401", 401, "", PollOutcome::Kind::SessionDead, ""},
      {"404", 404, "", PollOutcome::Kind::SessionDead, ""},
      {"550", 550, "", PollOutcome::Kind::SessionDead, ""},
      {"500", 500, "", PollOutcome::Kind::Failed, msg::POLL_HTTP_STATUS.str() + "500"},
      {"not UTF-8", 200, "\xc3\x28\xff", PollOutcome::Kind::Body, ""},
  };
  for (const auto& c : cases) {
    SessionServer s;
    s.on_session = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/xml");
    };
    auto cl = TolmaClient::create(s.http.url());
    // Before login, a poll returns NoSession and sends nothing, as the next line checks.
    EXPECT_EQ(cl->poll_async(1, 0).kind, PollOutcome::Kind::NoSession);
    EXPECT_TRUE(s.http.exchanges().empty()) << "nothing is sent without a session";
    ASSERT_TRUE(cl->login("u", "p"));
    // ackSeq 7 and maxWait 25 appear unchanged in the query; the random value that follows is not
    // compared, only the prefix.
    auto out = cl->poll_async(7, 25);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    if (c.kind == PollOutcome::Kind::Body) {
      EXPECT_EQ(out.body, c.body);
    }
    if (c.kind == PollOutcome::Kind::Failed) {
      EXPECT_EQ(out.error.message, c.message);
    }
    // Only SessionDead drops the connection; Body and Failed leave the session in place.
    EXPECT_EQ(cl->is_connected(), c.kind != PollOutcome::Kind::SessionDead) << c.name;
    EXPECT_EQ(s.logins.load(), 1) << "a poll never re-logs in";
    const auto seen = s.http.exchanges().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_TRUE(seen.target.starts_with(proto::SESSION_PATH.str() + "S1/?ackSeq=7&maxWait=25&random="))
        << seen.target;
  }
}

// The handler takes 1500 ms. With maxWait 0 and a 300 ms grace, the client gives up long before
// that. The timeout is Failed, not SessionDead, so the session survives.
TEST_F(PollReplies, AbandonedAfterMaxWaitPlusGrace) {
  SessionServer s;
  s.on_session = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("<TOLMA/>", "text/xml");
  };
  ClientOptions opts;
  opts.poll_grace = 300ms;
  auto cl = TolmaClient::create(s.http.url(), real_clock(), opts);
  ASSERT_TRUE(cl->login("u", "p"));
  const auto started = std::chrono::steady_clock::now();
  auto out = cl->poll_async(0, 0);
  EXPECT_EQ(out.kind, PollOutcome::Kind::Failed);
  // The 1200 ms bound lies below the handler's 1500 ms sleep, so passing proves the poll was
  // abandoned rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
  EXPECT_TRUE(cl->is_connected());
}

TEST_F(RequestReplies, FramingAndEscapedValues) {
  SessionServer s;
  s.on_session = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<tolma><x status="done"><listing count="0"></listing></x></tolma>)", "text/xml");
  };
  auto cl = TolmaClient::create(s.http.url());
  ASSERT_TRUE(cl->login("u", "p"));
  // An empty directory leaves the directory attribute out of the request entirely.
  ASSERT_TRUE(cl->file_list(""));
  ASSERT_TRUE(cl->file_list("a \"&<>' b"));
  const auto seen = s.http.exchanges();
  // Three exchanges: the login and the two list requests.
  ASSERT_EQ(seen.size(), 3u);
  // Synchronous requests go to the session path, then the session id, then SYNC_SUFFIX.
  EXPECT_EQ(seen[1].path, proto::SESSION_PATH.str() + "S1" + proto::SYNC_SUFFIX.str());
  EXPECT_EQ(seen[1].content_type, proto::REQUEST_BODY_TYPE.str());
  EXPECT_EQ(seen[1].body, "<tolma>" + proto::LIST_ELEMENT.str() + " id=\"1\" /></tolma>");
  // Double quote, ampersand, less-than and greater-than are escaped as entities, while the
  // apostrophe is sent as is; both requests carry id="1".
  EXPECT_EQ(seen[2].body, "<tolma>" + proto::LIST_ELEMENT.str() +
                              " id=\"1\" directory=\"a &quot;&amp;&lt;&gt;' b\" /></tolma>");
}

// One client is reused while the reply string changes between calls; the handler reads it by
// reference at each request.
TEST_F(ListReplies, EntriesAndTotalsFromOddReplies) {
  std::string reply;
  SessionServer s;
  s.on_session = [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "text/xml"); };
  auto cl = TolmaClient::create(s.http.url());
  ASSERT_TRUE(cl->login("u", "p"));

  // The stated count="7" is not trusted; the result is built from the entries themselves.
  reply = R"(<tolma><fileList status="done"><listing count="7">)"
          R"(<fileEntry fileName="a" type="directory" size="+12" modifiedTime="20240101T000000"/>)"
          R"(<fileEntry fileName="$hidden" size="1"/>)"
          R"(<fileEntry type="file" size="3"/>)"
          R"(<fileEntry fileName="" size="3"/>)"
          R"(<fileEntry fileName=".stage" size="3"/>)"
          R"(<fileEntry fileName="b" type="file" size="-1"/>)"
          R"(<fileEntry fileName="c" size="99999999999999999999"/>)"
          R"(<fileEntry fileName="d" size="12ab"/>)"
          "<fileEntry fileName=\"\xff\xfe\" size=\"\"/>"
          R"(<fileEntry fileName="trunc)"
          R"(</listing></fileList></tolma>)";
  // Per the expected list: names starting with $ or a dot, empty names, entries with no name and
  // the cut element are dropped. "+12" reads as 12. Sizes -1, 99999999999999999999, 12ab and an
  // empty string all read as 0. A non-UTF-8 name is kept byte for byte.
  auto list = cl->file_list("x");
  ASSERT_TRUE(list) << list.error().message;
  const std::vector<FileEntry> want = {
      {"a", "20240101T000000", 12, true}, {"b", "", 0, false}, {"c", "", 0, false},
      {"d", "", 0, false},                {"\xff\xfe", "", 0, false},
  };
  EXPECT_EQ(*list, want);

  // A done reply with no listing inside is a failure: LIST_FAILED for file_list and SUBS_FAILED
  // for file_sub_list.
  reply = R"(<tolma><x status="done"/></tolma>)";
  auto bad = cl->file_list("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoError::Kind::Other);
  EXPECT_EQ(bad.error().message, msg::LIST_FAILED.str());
  auto bad_subs = cl->file_sub_list();
  ASSERT_FALSE(bad_subs);
  EXPECT_EQ(bad_subs.error().message, msg::SUBS_FAILED.str());

  // size 10 reads as 10 and files "+3" as 3; the unreadable sizeLimit and the absent attribute
  // both become 0.
  reply = R"(<tolma><x status="done" size="10" sizeLimit="x" files="+3"/></tolma>)";
  EXPECT_EQ(cl->dir_info("").value(), (StorageTotals{10, 0, 3, 0}));

  reply = R"(<tolma><x status="done"><listing count="3">)"
          R"(<fileSubscription fileName="~bob"/>)"
          R"(<fileSubscription fileName="~carol/a/b"/>)"
          R"(<fileSubscription fileName="plain/path"/>)"
          R"(</listing></x></tolma>)";
  // "~user/path" splits into the user and the rest, "~bob" gives an empty path, and "plain/path"
  // has no tilde and is dropped.
  const std::vector<FileSubscription> subs = {{"~bob", "bob", ""}, {"~carol/a/b", "carol", "a/b"}};
  EXPECT_EQ(cl->file_sub_list().value(), subs);
}

TEST_F(LockReplies, OwnerAndExpiryRules) {
  std::string reply;
  SessionServer s;
  s.on_session = [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "text/xml"); };
  auto cl = TolmaClient::create(s.http.url());
  ASSERT_TRUE(cl->login("u", "p"));
  const std::string head = R"(<tolma><fileLock status="done">)";
  // 250 bytes of padding put distance between an expireAt attribute and the owner element that
  // follows it.
  const std::string filler(250, 'z');
  struct Case {
    const char* name;
    std::string body;
    std::optional<FileLockInfo> want;
  };
  // A blank or unclosed owner means no lock. An owner is trimmed but its entities are left as
  // written. With several expireAt values, the one nearest before the owner wins; an absent one
  // reads as empty.
  const Case cases[] = {
      {"none", head + "</fileLock></tolma>", std::nullopt},
      {"blank owner", head + R"(<lock expireAt="1"><owner>  </owner></lock></tolma>)", std::nullopt},
      {"unclosed owner", head + R"(<lock expireAt="1"><owner>bob</tolma>)", std::nullopt},
      {"no expiry", head + "<lock><owner> bob &amp; co </owner></lock></tolma>", FileLockInfo{"bob &amp; co", ""}},
      {"expiry far before", head + R"(<lock expireAt="E1">)" + filler + "<owner>bob</owner></lock></tolma>",
       FileLockInfo{"bob", "E1"}},
      {"nearest wins", head + R"(<lock expireAt="E1">)" + filler + R"(<lock expireAt="E2"><owner>bob</owner></tolma>)",
       FileLockInfo{"bob", "E2"}},
      {"window inside a character", head + R"(<lock expireAt="E1">)" + std::string(199, 'a') + "\xc3\xa9" +
                                        "<owner>bob</owner></tolma>",
       FileLockInfo{"bob", "E1"}},
  };
  for (const auto& c : cases) {
    reply = c.body;
    auto r = cl->file_lock_test("f");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // An empty token attribute is accepted and returned as an empty token; the missing attribute on
  // the next reply gives NO_TOKEN.
  reply = R"(<tolma><fileLock status="done" token=""/></tolma>)";
  EXPECT_EQ(cl->file_lock_acquire("f", "20990101T000000", "u").value(), "");
  reply = R"(<tolma><fileLock status="done"/></tolma>)";
  auto no_token = cl->file_lock_acquire("f", "20990101T000000", "u");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message, msg::NO_TOKEN.str());
  // The acquire request names the requested owner inside an owner element.
  const auto last = s.http.exchanges().back().body;
  EXPECT_NE(last.find("<owner>u</owner>"), std::string::npos) << last;
}

TEST_F(RightsReplies, PasswordsAndCustomAttributes) {
  std::string reply;
  SessionServer s;
  s.on_session = [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "text/xml"); };
  auto cl = TolmaClient::create(s.http.url());
  ASSERT_TRUE(cl->login("u", "p"));
  const std::string head = R"(<tolma><x status="done">)", tail = "</x></tolma>";
  struct Case {
    std::string body;
    std::string pwd;
    bool key_form;
  };
  // A key child inside accessPwd is trimmed and marks the key form; plain text is trimmed without
  // it. Any other child gives an empty password, and so does no accessPwd at all.
  const Case cases[] = {
      {head + "<accessPwd><key> k1 </key></accessPwd>" + tail, "k1", true},
      {head + "<accessPwd> plain </accessPwd>" + tail, "plain", false},
      {head + "<accessPwd><b>x</b></accessPwd>" + tail, "", false},
      {head + tail, "", false},
  };
  for (const auto& c : cases) {
    reply = c.body;
    EXPECT_EQ(cl->get_access_pwd("p").value(), c.pwd) << c.body;
    EXPECT_EQ(cl->access_pwd_has_key_form("p").value(), c.key_form) << c.body;
  }
  reply = head + tail;
  EXPECT_EQ(cl->get_my_rights("p").value(), "");

  // An empty password sends the clearing form: ATTR_WRITE_HEAD, the path, then PWD_CLEAR_TAIL.
  ASSERT_TRUE(cl->set_access_pwd("p", ""));
  EXPECT_EQ(s.http.exchanges().back().body,
            "<tolma>" + proto::ATTR_WRITE_HEAD.str() + "p" + proto::PWD_CLEAR_TAIL.str() + "</tolma>");

  // set_custom_attr rewrites every attribute from this reply. The self-closed one becomes an
  // open-close pair, and the kept text is escaped again, so &amp; goes out as &amp;amp;. The new
  // value replaces the old one and is escaped.
  reply = head + "<customAttr><empty/><kept>v &amp; w</kept><swap>old</swap></customAttr>" + tail;
  ASSERT_TRUE(cl->set_custom_attr("p", "swap", "new <1>"));
  EXPECT_EQ(s.http.exchanges().back().body,
            "<tolma>" + proto::SET_ATTRS_ELEMENT.str() + " id=\"1\" " + proto::FILE_NAME_ATTR.str() +
                "=\"p\">" + proto::CUSTOM_ATTRS_OPEN.str() +
                "<empty></empty><kept>v &amp;amp; w</kept><swap>new &lt;1&gt;</swap>" +
                proto::CUSTOM_ATTRS_TAIL.str() + "</tolma>");

  ASSERT_TRUE(cl->send_file_share_notification("bob", "~u/R&D", "R&D", "Me"));
  const auto mail = s.http.exchanges().back().body;
  std::size_t count = 0;
  // Searching again from one past each hit counts every occurrence of R&amp;D.
  for (auto at = mail.find("R&amp;D"); at != std::string::npos; at = mail.find("R&amp;D", at + 1)) ++count;
  EXPECT_EQ(count, 5u);  // the item name three times, the share path twice
  // No raw ampersand remains anywhere in the notification body.
  EXPECT_EQ(mail.find("R&D"), std::string::npos);
}

// The HTML type includes a charset parameter, so the refusal must match on the media type alone.
TEST_F(DownloadReplies, HtmlPageIsRefusedAndSlowButMovingTransferSucceeds) {
  TempDir dir;
  std::string type = "text/html; charset=utf-8";
  SessionServer s;
  s.on_session = [&](const httplib::Request&, httplib::Response& res) {
    if (type == "trickle") {
      // 20 KiB/s for 3 s: longer than the stall window, and far above its
      // 1 KiB/s floor even when a loaded machine delays a chunk or two.
      res.set_chunked_content_provider("application/octet-stream", [n = 0](std::size_t, httplib::DataSink& sink) mutable {
        // Ends the stream after thirty chunks, 30 × 2048 = 61440 bytes.
        if (n == 30) {
          sink.done();
          return true;
        }
        // The first chunk goes out at once; each later one waits 100 ms.
        if (n++ > 0) std::this_thread::sleep_for(100ms);
        // Returns the write result, so a failed write stops the provider.
        return sink.write(std::string(2048, 't').data(), 2048);
      });
      return;
    }
    res.set_content("<html>login page</html>", type.c_str());
  };
  ClientOptions opts;
  opts.stall_time = 1s;
  auto cl = TolmaClient::create(s.http.url(), real_clock(), opts);
  ASSERT_TRUE(cl->login("u", "p"));
  auto page = cl->download("dir a/x #1", dir.path() / "x");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, msg::DOWNLOAD_GOT_PAGE.str());
  // The refused page leaves no file at all, not even a partial one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // In the download target, a space becomes %20 and # becomes %23, slashes stay, and a "?_=" query
  // follows.
  EXPECT_TRUE(s.http.exchanges().back().target.starts_with(proto::SESSION_PATH.str() + "S1" +
                                                           proto::DOWNLOAD_SEGMENT.str() + "dir%20a/x%20%231?_="));
  type = "trickle";
  auto slow = cl->download("x", dir.path() / "x");
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->size, 30u * 2048);
}

}  // namespace
}  // namespace pelm::tolma
