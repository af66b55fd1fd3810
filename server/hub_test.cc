// The notification hub: probe, registration, acknowledgement and
// unregistration; fan-out of file and lock changes into session data, with
// the path form of each recipient; changes made directly on disk; switches
// and faults.
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tolma_server::test {
namespace {

using nlohmann::json;

class HubTest : public ServerFixture {
 protected:
  void adjust(ServerOptions& opt) override {
    opt.users.push_back({"carol", "pw3", ""});
    opt.disk_scan_interval = std::chrono::milliseconds(0);  // the tests scan themselves
  }
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_EQ(admin("grant", R"({"owner":"alice","path":"Shared","account":"bob","rights":"lrwd"})").status, 200);
  }
  // Registers a session with the hub; returns the start sequence.
  std::uint64_t hub_register(const string& account, const string& sid, const std::vector<string>& follows) {
    json body = {{S(proto::ACCOUNT_KEY), account}, {S(proto::EXTRAS_KEY), follows}, {S(proto::SESSION_KEY), sid}};
    Reply r = hub_post(proto::HUB_REGISTER, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value(S(proto::START_SEQ_KEY), std::uint64_t{0}) : 0;
  }
  // The session's events, decoded from its session data as the client does.
  json session_events(const string& sid) {
    Reply r = request(sid, S(proto::SESSION_DATA_REQUEST));
    EXPECT_TRUE(r.ok()) << r.body;
    auto mark = r.body.find(proto::EVENTS_MARK);
    if (mark == string::npos) return json::array();
    string rest = r.body.substr(mark + proto::EVENTS_MARK.size());
    auto open = rest.find(proto::EVENTS_B64_OPEN);
    auto close = rest.find(proto::EVENTS_B64_CLOSE);
    EXPECT_NE(open, string::npos);
    EXPECT_NE(close, string::npos);
    string b64 = rest.substr(open + proto::EVENTS_B64_OPEN.size(), close - open - proto::EVENTS_B64_OPEN.size());
    return json::parse(unbase64(b64), nullptr, false);
  }
  static json payload(const json& event) { return event[S(proto::EVENT_DATA_KEY)]; }
  bool ack(const string& sid, std::uint64_t seq) {
    return hub_post(proto::HUB_ACK, json{{S(proto::ACK_SEQ_KEY), seq}, {S(proto::SESSION_KEY), sid}}.dump()).status == 200;
  }
};

TEST_F(HubTest, ProbeRegisterAckUnregister) {
  Reply probe = get(S(proto::HUB_PATH) + S(proto::HUB_PROBE));
  EXPECT_EQ(probe.status, 200);
  string sid = login("bob", "hunter2");
  EXPECT_EQ(hub_register("bob", sid, {"alice"}), 1u);
  // Registration is for the session's own account, and a live session.
  json other = {{S(proto::ACCOUNT_KEY), "alice"}, {S(proto::EXTRAS_KEY), json::array()}, {S(proto::SESSION_KEY), sid}};
  EXPECT_EQ(hub_post(proto::HUB_REGISTER, other.dump()).status, 403);
  other[S(proto::SESSION_KEY)] = string(32, 'Z');
  EXPECT_EQ(hub_post(proto::HUB_REGISTER, other.dump()).status, 401);
  EXPECT_EQ(hub_post(proto::HUB_REGISTER, "not json").status, 400);
  EXPECT_TRUE(ack(sid, 0));
  Reply un = hub_post(proto::HUB_UNREGISTER, json{{S(proto::SESSION_KEY), sid}}.dump());
  EXPECT_EQ(un.status, 200);
  EXPECT_EQ(hub_post(proto::HUB_UNREGISTER, json{{S(proto::SESSION_KEY), sid}}.dump()).status, 404);
}

TEST_F(HubTest, ChangesReachFollowersAndTheOwnersOtherSessionsInTheirPathForm) {
  string actor = login("alice", "secret");
  string owner_other = login("alice", "secret");
  string owner_unregistered = login("alice", "secret");
  string follower = login("bob", "hunter2");
  string stranger = login("carol", "pw3");  // follows alice, but may see nothing
  hub_register("alice", actor, {});
  EXPECT_EQ(hub_register("alice", owner_other, {}), 1u);
  hub_register("bob", follower, {"alice"});
  hub_register("carol", stranger, {"alice"});

  ASSERT_TRUE(request(actor, write_req("Shared/a.txt", base64("v1"))).ok());
  ASSERT_TRUE(request(actor, write_req("Private.txt", base64("p"))).ok());

  json own = session_events(owner_other);
  ASSERT_EQ(own.size(), 2u) << own.dump();
  EXPECT_EQ(own[0][S(proto::EVENT_SEQ_KEY)], 1);
  EXPECT_EQ(own[0][S(proto::EVENT_KIND_KEY)], S(proto::LOCK_KIND));
  EXPECT_EQ(payload(own[0])[S(proto::ACCOUNT_KEY)], "alice");
  EXPECT_EQ(payload(own[0])[S(proto::PATHS_KEY)], json::array({"Shared/a.txt"}));
  EXPECT_EQ(payload(own[0])[S(proto::ALL_KEY)], false);
  EXPECT_EQ(payload(own[1])[S(proto::PATHS_KEY)], json::array({"Private.txt"}));

  json followed = session_events(follower);
  ASSERT_EQ(followed.size(), 1u) << followed.dump();  // the private file is not bob's business
  EXPECT_EQ(payload(followed[0])[S(proto::PATHS_KEY)], json::array({"~alice/Shared/a.txt"}));

  EXPECT_TRUE(session_events(actor).empty());
  EXPECT_TRUE(session_events(stranger).empty());
  EXPECT_TRUE(session_events(owner_unregistered).empty());

  // The recipients' event streams say that their session data changed.
  Reply woke = poll(follower, 0, 0);
  EXPECT_NE(woke.body.find(proto::SESSION_DATA_EVENT), string::npos) << woke.body;
  EXPECT_NE(poll(stranger, 0, 0).body.find(proto::EVENTS_NONE_MARK), string::npos);

  // A lock by the follower: an entry with the lock list as JSON text.
  Reply lock = request(follower, lock_acquire_req("~alice/Shared/a.txt", "20991231T000000Z", "bob"));
  ASSERT_TRUE(lock.ok()) << lock.body;
  json after = session_events(owner_other);
  ASSERT_EQ(after.size(), 3u);
  json entries = payload(after[2])[S(proto::LOCKS_KEY)];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0][S(proto::LOCK_PATH_KEY)], "Shared/a.txt");
  json row = json::parse(entries[0][S(proto::LOCK_ROW_KEY)].get<string>());
  EXPECT_EQ(row, json::parse(R"([{")" + S(proto::LOCK_OWNER_KEY) + R"(":"bob",")" + S(proto::LOCK_EXPIRES_KEY) +
                             R"(":"20991231T000000Z"}])"));
  // The unlock sends an empty lock list.
  ASSERT_TRUE(request(follower, lock_release_req("~alice/Shared/a.txt", attr(lock.body, proto::TOKEN_ATTR))).ok());
  json unlocked = session_events(owner_other);
  EXPECT_EQ(payload(unlocked.back())[S(proto::LOCKS_KEY)][0][S(proto::LOCK_ROW_KEY)], "[]");
  // A store of an upload and a removal count too.
  ASSERT_TRUE(put(actor, "Shared/b.txt", "bytes").ok());
  ASSERT_TRUE(request(actor, remove_req("Shared/a.txt")).ok());
  json last = session_events(follower);
  ASSERT_GE(last.size(), 3u);
  EXPECT_EQ(payload(last[last.size() - 2])[S(proto::PATHS_KEY)], json::array({"~alice/Shared/b.txt"}));
  EXPECT_EQ(payload(last.back())[S(proto::PATHS_KEY)], json::array({"~alice/Shared/a.txt"}));
}

TEST_F(HubTest, AckTrimsSessionDataAndRegistrationSetsTheStart) {
  string alice = login("alice", "secret");
  string bob = login("bob", "hunter2");
  hub_register("bob", bob, {"alice"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(request(alice, write_req("Shared/f" + std::to_string(i), base64("x"))).ok());
  ASSERT_EQ(session_events(bob).size(), 3u);
  EXPECT_TRUE(ack(bob, 2));
  json left = session_events(bob);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][S(proto::EVENT_SEQ_KEY)], 3);
  EXPECT_TRUE(ack(bob, 3));
  EXPECT_TRUE(session_events(bob).empty());
  // A new registration continues the numbering.
  EXPECT_EQ(hub_register("bob", bob, {"alice"}), 4u);
  // Ending the session ends its registration.
  ASSERT_TRUE(logout(bob).ok());
  EXPECT_FALSE(ack(bob, 3));
}

TEST_F(HubTest, ChangesMadeDirectlyOnDiskAreNoticed) {
  string bob = login("bob", "hunter2");
  hub_register("bob", bob, {"alice"});
  string alice = login("alice", "secret");
  ASSERT_TRUE(request(alice, write_req("Shared/known.txt", base64("1"))).ok());
  server->service().scan_disk();  // learns the storage
  ASSERT_TRUE(ack(bob, 1));
  // The server's own write is not reported a second time by the scan.
  ASSERT_TRUE(request(alice, write_req("Shared/known.txt", base64("2"))).ok());
  server->service().scan_disk();
  ASSERT_EQ(session_events(bob).size(), 1u);
  ASSERT_TRUE(ack(bob, 2));
  std::ofstream(files_of("alice") / "Shared" / "dropped.txt") << "from disk";
  fs::remove(files_of("alice") / "Shared" / "known.txt");
  server->service().scan_disk();
  json events = session_events(bob);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(payload(events[0])[S(proto::PATHS_KEY)],
            json::array({"~alice/Shared/dropped.txt", "~alice/Shared/known.txt"}));
  server->service().scan_disk();
  EXPECT_EQ(session_events(bob).size(), 1u);  // nothing new
}

TEST_F(HubTest, HubFaultsApplyToHubExchanges) {
  ASSERT_EQ(admin("faults", R"({"kind":"hub","count":1,"status":503,"body":"down"})").status, 200);
  EXPECT_EQ(get(S(proto::HUB_PATH) + S(proto::HUB_PROBE)).status, 503);
  EXPECT_EQ(get(S(proto::HUB_PATH) + S(proto::HUB_PROBE)).status, 200);
}

class NoHubTest : public ServerFixture {
  void adjust(ServerOptions& opt) override { opt.hub = false; }
};

TEST_F(NoHubTest, HubIsNotServed) {
  EXPECT_EQ(get(S(proto::HUB_PATH) + S(proto::HUB_PROBE)).status, 404);
  string bob = login("bob", "hunter2");
  EXPECT_EQ(hub_post(proto::HUB_REGISTER, "{}").status, 404);
  // The session data request still answers, without events.
  Reply r = request(bob, S(proto::SESSION_DATA_REQUEST));
  EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace tolma_server::test
