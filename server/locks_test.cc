// File locks: exclusive acquire, test, refresh, release, and expiry on the
// server's (fake) clock, in both expiry text forms.
#include <fstream>
#include <future>

#include "test_support.h"

namespace tolma_server::test {
namespace {

// Each test starts with alice owning Shared/doc.docx holding "v1", bob granted lrwd on Shared, and
// one logged-in session for each; bob reaches the file through the ~alice/ path form.
class LocksTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    alice = login("alice", "secret");
    bob = login("bob", "hunter2");
    ASSERT_TRUE(request(alice, mkdir_req("Shared")).ok());
    ASSERT_TRUE(request(alice, write_req("Shared/doc.docx", base64("v1"))).ok());
    ASSERT_TRUE(server->service().grant("alice", "Shared", "bob", "lrwd"));
  }
  // Builds an expiry text s seconds after the fake clock's wall time, in UTC or local form, so
  // tests decide when a lock lapses by advancing that clock.
  string in(std::chrono::seconds s, bool utc = true) { return expiry_text(clock->wall_now() + s, utc); }
  // The owner text of a lock test reply, empty when there is no lock.
  string holder(const string& sid, const string& path) {
    Reply r = request(sid, lock_test_req(path));
    EXPECT_TRUE(r.ok()) << r.body;
    auto a = r.body.find("<owner>");
    if (a == string::npos) return {};
    // Skips the seven characters of "<owner>" to reach the owner text.
    a += 7;
    return r.body.substr(a, r.body.find("</owner>", a) - a);
  }
  string alice, bob;
};

TEST_F(LocksTest, ExclusiveLockKeepsOtherAccountsOut) {
  const string expires = in(std::chrono::seconds(300));
  Reply got = request(alice, lock_acquire_req("Shared/doc.docx", expires, "alice & co"));
  ASSERT_TRUE(got.ok()) << got.body;
  string token = attr(got.body, proto::TOKEN_ATTR);
  ASSERT_FALSE(token.empty());

  Reply test = request(bob, lock_test_req("~alice/Shared/doc.docx"));
  // The owner text "alice & co" comes back XML-escaped.
  EXPECT_EQ(holder(bob, "~alice/Shared/doc.docx"), "alice &amp; co");
  // The expiry is read from the text before <owner> and must come back exactly as requested.
  EXPECT_EQ(attr(test.body.substr(0, test.body.find("<owner>")), proto::EXPIRES_ATTR), expires);
  EXPECT_EQ(test.body.find(token), string::npos) << "the token stays with its holder";

  // Every operation here runs while alice's lock is live; even alice's own second acquire fails,
  // so the lock excludes a second lock on the file regardless of account.
  const std::vector<std::pair<const char*, Reply>> refused = {
      {"second acquire", request(bob, lock_acquire_req("~alice/Shared/doc.docx", in(std::chrono::seconds(300)), "bob"))},
      {"upload", put(bob, "~alice/Shared/doc.docx", "bob's version")},
      {"inline write", request(bob, write_req("~alice/Shared/doc.docx", base64("bob")))},
      {"delete", request(bob, remove_req("~alice/Shared/doc.docx"))},
      {"folder delete", request(bob, rmdir_req("~alice/Shared"))},
      {"alice's own second acquire", request(alice, lock_acquire_req("Shared/doc.docx", in(std::chrono::seconds(300)), "x"))},
  };
  for (const auto& [what, r] : refused)
    EXPECT_NE(r.error().find(proto::ERR_LOCKED), string::npos) << what << ": " << r.body;
  // The file on disk still holds "v1", so none of the refused writes reached storage.
  std::ifstream file(files_of("alice") / "Shared/doc.docx");
  EXPECT_EQ(string(std::istreambuf_iterator<char>(file), {}), "v1");

  // The holding account writes without presenting the token, yet release and refresh below demand
  // it.
  EXPECT_TRUE(put(alice, "Shared/doc.docx", "v2").ok()) << "the holder's account may write";
  EXPECT_FALSE(request(alice, lock_release_req("Shared/doc.docx", "wrong-token")).ok());
  EXPECT_FALSE(request(bob, lock_refresh_req("~alice/Shared/doc.docx", "wrong-token", in(std::chrono::seconds(600)))).ok());
  EXPECT_TRUE(request(alice, lock_refresh_req("Shared/doc.docx", token, in(std::chrono::seconds(600)))).ok());
  EXPECT_TRUE(request(alice, lock_release_req("Shared/doc.docx", token)).ok());
  EXPECT_EQ(holder(bob, "~alice/Shared/doc.docx"), "");
  EXPECT_TRUE(request(bob, lock_acquire_req("~alice/Shared/doc.docx", in(std::chrono::seconds(300)), "bob")).ok());
  EXPECT_EQ(holder(alice, "Shared/doc.docx"), "bob");
}

// Clients of both accounts racing for one free file: exactly one wins.
TEST_F(LocksTest, ConcurrentAcquiresHaveExactlyOneWinner) {
  const string expires = in(std::chrono::seconds(300));
  std::vector<std::future<Reply>> racers;
  for (int i = 0; i < 8; ++i) {
    // Even racers are alice on her own path and odd ones bob on ~alice/, so both accounts and both
    // path forms compete for the same file.
    const string sid = i % 2 ? bob : alice;
    const string path = i % 2 ? "~alice/Shared/doc.docx" : "Shared/doc.docx";
    // Each racer opens its own client and posts the raw sync request, so the eight acquires can
    // reach the server at the same time.
    racers.push_back(std::async(std::launch::async, [this, sid, path, expires, i] {
      httplib::Client cli(server->url());
      auto r = cli.Post(S(proto::SESSION_PATH) + sid + S(proto::SYNC_SUFFIX),
                        S(proto::REQUEST_OPEN) + lock_acquire_req(path, expires, "racer" + std::to_string(i)) +
                            S(proto::REQUEST_CLOSE),
                        "text/xml");
      return to_reply(r);
    }));
  }
  int winners = 0;
  for (auto& f : racers) {
    Reply r = f.get();
    if (r.ok()) {
      ++winners;
    } else {
      EXPECT_NE(r.error().find(proto::ERR_LOCKED), string::npos) << r.body;
    }
  }
  EXPECT_EQ(winners, 1);
}

TEST_F(LocksTest, LocksLapseAtTheirExpiryInLocalAndUtcForm) {
  // The same lapse sequence runs with a UTC expiry and then a local one; the second pass can
  // acquire because the first lock has lapsed.
  for (bool utc : {true, false}) {
    Reply got = request(alice, lock_acquire_req("Shared/doc.docx", in(std::chrono::seconds(60), utc), "alice"));
    ASSERT_TRUE(got.ok()) << got.body;
    // At 58 s of a 60 s lock the holder is still reported and bob's delete is refused.
    clock->advance(std::chrono::seconds(58));
    EXPECT_EQ(holder(bob, "~alice/Shared/doc.docx"), "alice") << utc;
    EXPECT_FALSE(request(bob, remove_req("~alice/Shared/doc.docx")).ok()) << utc;
    // Three more seconds bring the clock to 61 s, past the expiry, so the test finds no holder
    // without anyone releasing.
    clock->advance(std::chrono::seconds(3));
    EXPECT_EQ(holder(bob, "~alice/Shared/doc.docx"), "") << utc;
    // A refresh after the expiry finds nothing to refresh.
    string token = attr(got.body, proto::TOKEN_ATTR);
    EXPECT_FALSE(request(alice, lock_refresh_req("Shared/doc.docx", token, in(std::chrono::seconds(300), utc))).ok());
  }
}

TEST_F(LocksTest, RefreshMovesTheExpiry) {
  Reply got = request(alice, lock_acquire_req("Shared/doc.docx", in(std::chrono::seconds(60)), "alice"));
  string token = attr(got.body, proto::TOKEN_ATTR);
  // The refresh at 50 s moves the expiry to 350 s; the check at 250 s still finds alice, whereas
  // the original 60 s expiry would have lapsed.
  clock->advance(std::chrono::seconds(50));
  ASSERT_TRUE(request(alice, lock_refresh_req("Shared/doc.docx", token, in(std::chrono::seconds(300)))).ok());
  clock->advance(std::chrono::seconds(200));
  EXPECT_EQ(holder(bob, "~alice/Shared/doc.docx"), "alice");
}

TEST_F(LocksTest, MalformedAcquiresAreRefused) {
  const string ok_expiry = in(std::chrono::seconds(300));
  // The fragments are, in order: an unparseable expiry, a blank owner, a missing folder, an empty
  // path, a shared scope and an unknown action.
  const std::vector<string> fragments = {
      lock_acquire_req("Shared/doc.docx", "tomorrow", "alice"),
      lock_acquire_req("Shared/doc.docx", ok_expiry, "  "),
      lock_acquire_req("Missing/doc.docx", ok_expiry, "alice"),
      lock_acquire_req("", ok_expiry, "alice"),
      S(proto::LOCK_ELEMENT) + " id=\"1\" fileName=\"Shared/doc.docx\" " + S(proto::ACTION_ATTR) + "=\"lock\" " +
          S(proto::LOCK_SCOPE_ATTR) + "=\"shared\" type=\"write\" " + S(proto::EXPIRES_ATTR) + "=\"" + ok_expiry +
          "\"><owner>a</owner></fileLock>",
      S(proto::LOCK_ELEMENT) + " id=\"1\" fileName=\"Shared/doc.docx\" " + S(proto::ACTION_ATTR) + "=\"steal\" />",
  };
  for (const auto& frag : fragments) {
    Reply r = request(alice, frag);
    EXPECT_FALSE(r.error().empty()) << frag << " -> " << r.body;
  }
  // None of the refused acquires may leave a lock behind.
  EXPECT_EQ(holder(alice, "Shared/doc.docx"), "");
  // Bob's grant covers Shared only, so Other.docx, outside it, must be refused with the
  // access-right error.
  Reply no_rights = request(bob, lock_acquire_req("~alice/Other.docx", ok_expiry, "bob"));
  EXPECT_NE(no_rights.error().find(proto::ERR_ACCESS_RIGHT), string::npos) << no_rights.body;
}

}  // namespace
}  // namespace tolma_server::test
