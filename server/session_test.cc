// Logins, dead-session answers, idle expiry, logout and the executable.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace tolma_server::test {
namespace {

using SessionTest = ServerFixture;

// Drives the server through its requests to check login answers, session lifetime and the built
// executable. The fixture's helpers log in, send requests and move a fake clock, so idle expiry is
// tested without waiting. Table-driven cases pair each input with the error code and text it must
// produce, or with the mark that a request on an ended session must show.
TEST_F(SessionTest, LoginAnswersSessionOrCredentialErrors) {
  struct Case {
    const char* user;
    const char* password;
    bool ok;
    std::string_view code;
    std::string_view text;
  };
  // User names match exactly, so "Alice" is unknown, and an empty password counts as a wrong one.
  const Case cases[] = {
      {"alice", "secret", true, "", ""},
      {"alice", "wrong", false, proto::ERR_CODE_BAD_PASSWORD, proto::ERR_BAD_PASSWORD},
      {"Alice", "secret", false, proto::ERR_CODE_UNKNOWN_USER, proto::ERR_UNKNOWN_USER},
      {"nobody", "secret", false, proto::ERR_CODE_UNKNOWN_USER, proto::ERR_UNKNOWN_USER},
      {"alice", "", false, proto::ERR_CODE_BAD_PASSWORD, proto::ERR_BAD_PASSWORD},
  };
  for (const auto& c : cases) {
    Reply r = login_raw(c.user, c.password);
    EXPECT_EQ(r.status, 200) << c.user;
    if (c.ok) {
      // A session id has 32 characters, the default length of random_token.
      EXPECT_EQ(attr(r.body, proto::SESSION_ATTR).size(), 32u);
      EXPECT_EQ(attr(r.body, proto::CANONICAL_NAME_ATTR), "alice");
      EXPECT_EQ(attr(r.body, proto::REAL_NAME_ATTR), "Alice Smith");
    } else {
      EXPECT_EQ(r.body.find(S(proto::SESSION_ATTR) + "="), string::npos) << c.user;
      EXPECT_EQ(attr(r.body, proto::ERROR_CODE_ATTR), c.code) << c.user;
      EXPECT_NE(r.error().find(c.text), string::npos) << r.body;
    }
  }
  // A form without the password field is a bad request (400), not a credential error.
  EXPECT_EQ(login_form("accountName=alice").status, 400);
}

TEST_F(SessionTest, LoginFieldsArePercentDecoded) {
  server->service().meta().upsert_account("c.d@example.org", "p a+s%s&=", "");
  server->service().storage().ensure_account("c.d@example.org");
  EXPECT_FALSE(login("c.d@example.org", "p a+s%s&=").empty());
  // A "+" in a form means a space.
  Reply r = login_form(S(proto::LOGIN_FORM_HEAD) + "c.d%40example.org" + S(proto::LOGIN_FORM_MID) +
                       "p+a%2Bs%25s%26%3D" + S(proto::LOGIN_FORM_TAIL));
  EXPECT_FALSE(attr(r.body, proto::SESSION_ATTR).empty()) << r.body;
}

TEST_F(SessionTest, SessionsAreIndependentAndRandom) {
  string a = login("alice", "secret"), b = login("alice", "secret");
  EXPECT_NE(a, b);
  EXPECT_TRUE(request(a, info_req()).ok());
  EXPECT_TRUE(request(b, info_req()).ok());
}

// Every way a session ends, and what each exchange then answers.
TEST_F(SessionTest, DeadSessionAnswers) {
  struct Case {
    const char* how;
    std::string_view mark;
  };
  const Case cases[] = {{"unknown", proto::DEAD_MARK_1},
                        {"logout", proto::DEAD_MARK_2},
                        {"kill", proto::DEAD_MARK_2},
                        {"idle", proto::DEAD_MARK_2}};
  for (const auto& c : cases) {
    string sid = login("alice", "secret");
    string other = login("bob", "hunter2");
    ASSERT_TRUE(request(sid, info_req()).ok());
    string how = c.how;
    // Thirty-two Z characters were never issued, so this id is unknown rather than ended.
    if (how == "unknown") sid = string(32, 'Z');
    if (how == "logout") {
      EXPECT_EQ(logout(sid).status, 200);
    }
    if (how == "kill") {
      EXPECT_EQ(admin("kill", R"({"account":"alice"})").status, 200);
    }
    if (how == "idle") {
      // 1801 seconds pass the idle limit; bob logs in again because his earlier session went idle
      // as well.
      clock->advance(std::chrono::seconds(1801));
      other = login("bob", "hunter2");
    }
    Reply r = request(sid, info_req());
    EXPECT_EQ(r.status, 200) << how;
    EXPECT_NE(r.body.find(c.mark), string::npos) << how << ": " << r.body;
    // Uploads and downloads on a dead session answer 550.
    EXPECT_EQ(upload(sid, "up_1", "x").status, 550) << how;
    EXPECT_EQ(download(sid, "x").status, 550) << how;
    EXPECT_TRUE(request(other, info_req()).ok()) << how << ": other sessions live on";
  }
}

TEST_F(SessionTest, UseKeepsSessionAliveAcrossIdleLimit) {
  string sid = login("alice", "secret");
  // Steps of 1000 seconds stay within the idle limit, while their 4000-second total is well past
  // the 1801 seconds that end an unused session.
  for (int i = 0; i < 4; ++i) {
    clock->advance(std::chrono::seconds(1000));
    ASSERT_TRUE(request(sid, info_req()).ok()) << i;
  }
}

#ifdef TOLMA_SERVER_BIN
// The executable prints its URL first, writes the port file, serves, and ends
// on SIGTERM.
TEST(SessionExecutable, PrintsUrlServesAndStopsOnSigterm) {
  TempDir dir;
  string port_file = (dir.path / "port").string();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's stdout feeds the pipe, and _exit(127) runs only when execl fails.
    dup2(out[1], 1);
    close(out[0]);
    execl(TOLMA_SERVER_BIN, TOLMA_SERVER_BIN, "--data", (dir.path / "d").c_str(), "--port", "0",
          "--port-file", port_file.c_str(), "--user", "carol:pw:Carol C", nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  string first = line;
  ASSERT_EQ(first.rfind("listening on http://127.0.0.1:", 0), 0u) << first;
  // The port follows the last colon of the first line; "--port 0" leaves the choice of port to the
  // executable.
  int port = std::stoi(first.substr(first.rfind(':') + 1));
  // Waits at most 100 × 50 ms, which is 5 seconds, for the port file to appear.
  for (int i = 0; i < 100 && !std::filesystem::exists(port_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int file_port = 0;
  std::ifstream(port_file) >> file_port;
  EXPECT_EQ(file_port, port);
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Post(S(proto::LOGIN_PATH), S(proto::LOGIN_FORM_HEAD) + "carol" + S(proto::LOGIN_FORM_MID) + "pw" +
                    S(proto::LOGIN_FORM_TAIL), S(proto::LOGIN_BODY_TYPE).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(attr(r->body, proto::REAL_NAME_ATTR), "Carol C");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path / "d" / "accounts" / "carol" / "files"));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // SIGTERM must end the server with exit status 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fclose(f);
}
#endif

}  // namespace
}  // namespace tolma_server::test
