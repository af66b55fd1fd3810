// The event stream (long poll, acknowledgement, dead sessions, poll faults,
// many parked polls), the mailbox requests and the access-rights helper.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tolma_server::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds two helpers: a bob session that enabled mailbox events, and mail to bob through the admin
// API.
class EventsTest : public ServerFixture {
 protected:
  // A session of bob that asked for mailbox change reports.
  string bob_with_events() {
    string sid = login("bob", "hunter2");
    // Without this request, no mailbox change reaches the session's stream.
    EXPECT_TRUE(request(sid, S(proto::MAILBOX_EVENTS_REQUEST)).ok());
    return sid;
  }
  Reply mail_to_bob(const string& subject) {
    // The subject goes into the JSON text as is, so callers pass plain words without quotes.
    return admin("mail", R"({"account":"bob","from":"alice","subject":")" + subject + R"(","body":"hi"})");
  }
};

TEST_F(EventsTest, PollWithoutEventsWaitsMaxWaitThenAnswersNoEventMark) {
  string sid = login("alice", "secret");
  auto start = Clock::now();
  // A wait of 1 is checked against about a second below, so maxWait counts seconds here.
  Reply r = poll(sid, 0, 1);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(proto::EVENTS_NONE_MARK), string::npos) << r.body;
  // No event was ever queued, so the last sequence number is still 0.
  EXPECT_EQ(attr(r.body, proto::RESP_SEQ_ATTR), "0");
  // The lower bound shows that the poll parked for the whole wait instead of answering at once.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(EventsTest, ParkedPollWakesAtOnceWhenAnEventArrives) {
  string sid = bob_with_events();
  auto start = Clock::now();
  auto parked = std::async(std::launch::async, [&] { return poll(sid, 0, 20); });
  // Lets the poll park before the mail arrives.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(mail_to_bob("hello").status, 200);
  Reply r = parked.get();
  // This is far under the 20-second wait, so the event woke the poll.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("INBOX"), string::npos) << r.body;
  EXPECT_EQ(r.body.find(proto::EVENTS_NONE_MARK), string::npos);
  // The first event of a session is numbered 1.
  EXPECT_EQ(attr(r.body, proto::RESP_SEQ_ATTR), "1");
}

TEST_F(EventsTest, EventsStayUntilAcknowledged) {
  string sid = bob_with_events();
  mail_to_bob("one");
  mail_to_bob("two");
  // The two mails are events 1 and 2; acknowledging 0 drops neither.
  Reply first = poll(sid, 0, 0);
  EXPECT_EQ(attr(first.body, proto::RESP_SEQ_ATTR), "2");
  EXPECT_EQ(count_of(first.body, "<mailboxChanged"), 2u) << first.body;
  // The reply was "lost": the same acknowledgement gets both again.
  Reply again = poll(sid, 0, 0);
  EXPECT_EQ(count_of(again.body, "<mailboxChanged"), 2u);
  // Acknowledging 1 drops the first event; the reply still ends at 2.
  Reply partly = poll(sid, 1, 0);
  EXPECT_EQ(count_of(partly.body, "<mailboxChanged"), 1u);
  EXPECT_EQ(attr(partly.body, proto::RESP_SEQ_ATTR), "2");
  // Acknowledging 2 empties the queue, and the reply repeats 2 as the last number.
  Reply done = poll(sid, 2, 0);
  EXPECT_NE(done.body.find(proto::EVENTS_NONE_MARK), string::npos);
  EXPECT_EQ(attr(done.body, proto::RESP_SEQ_ATTR), "2");
  // An acknowledgement beyond the last event answers the real last number,
  // which the client then acknowledges: the next event still arrives.
  Reply high = poll(sid, 99, 0);
  EXPECT_EQ(attr(high.body, proto::RESP_SEQ_ATTR), "2");
  mail_to_bob("three");
  Reply next = poll(sid, std::stoull(attr(high.body, proto::RESP_SEQ_ATTR)), 0);
  EXPECT_EQ(count_of(next.body, "<mailboxChanged"), 1u) << next.body;
  EXPECT_EQ(attr(next.body, proto::RESP_SEQ_ATTR), "3");
  // The poll URL takes ackSeq and maxWait as query parameters; a non-numeric ackSeq is a 400.
  EXPECT_EQ(to_reply(http->Get(S(proto::SESSION_PATH) + sid + "/?ackSeq=x&maxWait=0")).status, 400);
}

TEST_F(EventsTest, MailboxEventsOnlyForSessionsThatAskedForThem) {
  string quiet = login("bob", "hunter2");
  string asked = bob_with_events();
  string alice = login("alice", "secret");
  ASSERT_TRUE(request(alice, mkdir_req("Shared")).ok());
  // A share notification arrives like any other mail.
  ASSERT_TRUE(request(alice, notify_req("Alice Smith", "alice", "Shared", "bob", "~alice/Shared")).ok());
  // This session never asked for mailbox events, so the same mail brings it nothing.
  EXPECT_NE(poll(quiet, 0, 0).body.find(proto::EVENTS_NONE_MARK), string::npos);
  Reply r = poll(asked, 0, 0);
  // The event names both the INBOX folder and the inbox-shares view.
  EXPECT_NE(r.body.find("INBOX"), string::npos);
  EXPECT_NE(r.body.find("inbox-shares"), string::npos);
  // Alice's own sessions hear nothing about bob's mailbox.
  ASSERT_TRUE(request(alice, S(proto::MAILBOX_EVENTS_REQUEST)).ok());
  EXPECT_NE(poll(alice, 0, 0).body.find(proto::EVENTS_NONE_MARK), string::npos);
}

TEST_F(EventsTest, PollOfADeadSessionAnswersTheDeadMark) {
  // Has the same length as a real session id, but was never issued.
  string unknown(32, 'Q');
  Reply r = poll(unknown, 0, 0);
  // An id the server never knew gets 404, while a logged-out one below gets 200; both carry the
  // dead mark.
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find(proto::POLL_DEAD_MARK), string::npos);

  string out = login("bob", "hunter2");
  ASSERT_TRUE(logout(out).ok());
  Reply ended = poll(out, 0, 0);
  EXPECT_EQ(ended.status, 200);
  EXPECT_NE(ended.body.find(proto::POLL_DEAD_MARK), string::npos);

  // A poll parked when its session is killed answers at once.
  string parked_sid = login("bob", "hunter2");
  auto start = Clock::now();
  auto parked = std::async(std::launch::async, [&] { return poll(parked_sid, 0, 20); });
  std::this_thread::sleep_for(300ms);
  // Killing bob's sessions ends the stream, which wakes the parked poll well before its 20-second
  // wait.
  ASSERT_EQ(admin("kill", R"({"account":"bob"})").status, 200);
  Reply killed = parked.get();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(killed.body.find(proto::POLL_DEAD_MARK), string::npos) << killed.body;
}

TEST_F(EventsTest, PollFaultsApplyToPollsOnly) {
  string sid = login("alice", "secret");
  ASSERT_EQ(admin("faults", R"({"kind":"poll","count":1,"status":503,"body":"busy"})").status, 200);
  EXPECT_TRUE(request(sid, info_req()).ok());
  // Takes the one use of the poll fault; the request above did not spend it, and the next poll is
  // normal.
  EXPECT_EQ(poll(sid, 0, 0).status, 503);
  EXPECT_EQ(poll(sid, 0, 0).status, 200);
}

// Hundreds of parked polls neither spin nor keep other requests waiting.
TEST_F(EventsTest, ManyParkedPollsDoNotStarveRequests) {
  constexpr int kPolls = 200;
  string sid = bob_with_events();
  std::vector<std::future<Reply>> polls;
  // Each poll runs on its own thread and parks on the same session stream.
  for (int i = 0; i < kPolls; ++i) polls.push_back(std::async(std::launch::async, [&] { return poll(sid, 0, 30); }));
  // Waits up to 5 s (100 times 50 ms) until the server counts every poll as parked.
  for (int i = 0; i < 100 && server->service().events().parked() < kPolls; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->service().events().parked(), static_cast<std::size_t>(kPolls));
  string alice = login("alice", "secret");
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(request(alice, info_req()).ok());
  // Twenty requests must finish within 3 s while 200 polls stay parked.
  EXPECT_LT(Clock::now() - start, 3s);
  // One event wakes all of the polls: the stream notifies every waiter, and each poll acknowledged
  // only 0.
  mail_to_bob("wake");
  for (auto& p : polls) EXPECT_NE(p.get().body.find("INBOX"), string::npos);
}

TEST_F(EventsTest, MailboxSyncReadAndMarkRead) {
  string alice = login("alice", "secret");
  ASSERT_TRUE(request(alice, mkdir_req("Shared")).ok());
  // Bob now has two messages: the share notification and the admin mail.
  ASSERT_TRUE(request(alice, notify_req("Alice Smith", "alice", "Shared", "bob", "~alice/Shared")).ok());
  mail_to_bob("just news");
  string bob = login("bob", "hunter2");
  // A view must be opened before it can be synced.
  EXPECT_NE(request(bob, folder_sync_req("inbox-shares")).error().find("not open"), string::npos);
  // Opening the view on a folder other than INBOX is refused.
  EXPECT_FALSE(request(bob, folder_open_req("Other", "inbox-shares")).ok());
  ASSERT_TRUE(request(bob, folder_open_req("INBOX", "inbox-shares")).ok());

  Reply sync = request(bob, folder_sync_req("inbox-shares"));
  ASSERT_TRUE(sync.ok()) << sync.body;
  // Both messages are reported; the first report is taken as the share notification.
  ASSERT_EQ(count_of(sync.body, "<folderReport "), 2u) << sync.body;
  auto first = sync.body.substr(sync.body.find("<folderReport "));
  EXPECT_EQ(attr(first, "mode"), "added");
  string uid = attr(first, "UID");
  EXPECT_NE(first.find("<Subject>Access Control List: Shared</Subject>"), string::npos) << first;
  // The From header escapes the angle brackets around the account name.
  EXPECT_NE(first.find("<From>Alice Smith &lt;alice&gt;</From>"), string::npos) << first;

  Reply read = request(bob, message_read_req("inbox-shares", uid));
  ASSERT_TRUE(read.ok()) << read.body;
  // Builds the invitation block from its fixed parts, with folder Shared and path ~alice/Shared.
  string block = S(proto::INVITE_PART_1) + "Shared" + S(proto::INVITE_PART_2) + "Shared" + S(proto::INVITE_PART_3) +
                 "~alice/Shared" + S(proto::INVITE_PART_4);
  EXPECT_NE(read.body.find(block), string::npos) << read.body;
  // The HTML body is text: its markup never passes for a request block.
  EXPECT_EQ(count_of(read.body, "<syncRequest"), 1u);

  EXPECT_TRUE(request(bob, mark_read_req("inbox-shares", uid)).ok());
  // An unknown UID is refused for both marking and reading.
  EXPECT_FALSE(request(bob, mark_read_req("inbox-shares", "999")).ok());
  EXPECT_FALSE(request(bob, message_read_req("inbox-shares", "999")).ok());
  Reply after = request(bob, folder_sync_req("inbox-shares"));
  // After the share notification is marked read, only the other message is still reported.
  EXPECT_EQ(count_of(after.body, "<folderReport "), 1u);
  EXPECT_EQ(after.body.find("Access Control List"), string::npos);
  // Folder views belong to the session that opened them.
  string other = login("bob", "hunter2");
  EXPECT_FALSE(request(other, folder_sync_req("inbox-shares")).ok());
  // Alice's mailbox is her own.
  ASSERT_TRUE(request(alice, folder_open_req("INBOX", "inbox-shares")).ok());
  // Bob's UID means nothing in alice's mailbox.
  EXPECT_FALSE(request(alice, message_read_req("inbox-shares", uid)).ok());
}

TEST_F(EventsTest, AdminMailCarriesAWellFormedBlockOnly) {
  // A syntactically complete request block, which the mail should carry verbatim.
  string block = "<syncRequest version=\"1\"><request>filesSubscribe</request><params>~alice/X</params></syncRequest>";
  nlohmann::json good = {{"account", "bob"}, {"from", "alice"}, {"subject", "Access Control List: X"},
                         {"body", "b"}, {"block", block}};
  Reply r = admin("mail", good.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  string bob = login("bob", "hunter2");
  ASSERT_TRUE(request(bob, folder_open_req("INBOX", "inbox-shares")).ok());
  // The admin reply gives the new message's UID.
  auto uid = nlohmann::json::parse(r.body)["uid"].get<std::int64_t>();
  EXPECT_NE(request(bob, message_read_req("inbox-shares", std::to_string(uid))).body.find(block), string::npos);
  // An unclosed element makes the block malformed, and the whole mail is refused.
  good["block"] = "<syncRequest><oops></syncRequest>";
  EXPECT_EQ(admin("mail", good.dump()).status, 400);
}

// Decodes the JSON of the first reportSearchResult task event of a reply.
nlohmann::json task_result(const string& reply) {
  // Returns null when the reply has no such event.
  auto at = reply.find("eventName=\"reportSearchResult\"");
  if (at == string::npos) return nullptr;
  auto open = reply.find('>', at);
  auto close = reply.find("</taskEvent>", open);
  // The JSON sits between the opening tag's '>' and the closing tag, still entity-escaped.
  string body = reply.substr(open + 1, close - open - 1);
  // &amp; is replaced last, so that an escaped "&amp;lt;" turns into "&lt;" and not "<".
  for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (auto p = body.find(from); p != string::npos; p = body.find(from, p + 1)) body.replace(p, strlen(from), to);
  // Parsing without exceptions gives a discarded value on bad JSON, which is_object then rejects.
  return nlohmann::json::parse(body, nullptr, false);
}

TEST_F(EventsTest, HelperReportsUnsubscribedSharedFolders) {
  // Of the four grants, only Shared and Docs/Team & Co should be pending: Taken is already
  // subscribed, and Private is granted to alice herself.
  ASSERT_EQ(admin("grant", R"({"owner":"alice","path":"Shared","account":"bob","rights":"lr"})").status, 200);
  // The space and the ampersand test escaping on the way into the task event.
  ASSERT_EQ(admin("grant", R"({"owner":"alice","path":"Docs/Team & Co","account":"bob","rights":"lrwd"})").status, 200);
  ASSERT_EQ(admin("grant", R"({"owner":"alice","path":"Taken","account":"bob","rights":"lr"})").status, 200);
  ASSERT_EQ(admin("grant", R"({"owner":"alice","path":"Private","account":"alice","rights":"lr"})").status, 200);
  ASSERT_EQ(admin("subscribe", R"({"account":"bob","path":"~alice/Taken"})").status, 200);
  string bob = login("bob", "hunter2");
  Reply started = request(bob, helper_req(bob));
  ASSERT_TRUE(started.ok()) << started.body;
  // The helper's result comes back as a task event on the session's stream.
  Reply r = poll(bob, 0, 5);
  ASSERT_NE(r.body.find(proto::TASK_EVENT_MARK), string::npos) << r.body;
  auto result = task_result(r.body);
  ASSERT_TRUE(result.is_object()) << r.body;
  EXPECT_EQ(result["command"], "getPendingShares");
  auto pending = result["data"]["pending"];
  ASSERT_TRUE(pending.is_array());
  ASSERT_EQ(pending.size(), 2u) << pending.dump();
  nlohmann::json expected = nlohmann::json::array(
      {{{"path", "~alice/Docs/Team & Co"}, {"folder", "Docs/Team & Co"}, {"name", "Team & Co"}, {"owner", "alice"}},
       {{"path", "~alice/Shared"}, {"folder", "Shared"}, {"name", "Shared"}, {"owner", "alice"}}});
  // Each entry gives the full ~owner path, the folder within the owner's files, its last segment,
  // and the owner.
  EXPECT_EQ(pending, expected);
  // A task for another session, or another command, is refused.
  string other = login("bob", "hunter2");
  EXPECT_FALSE(request(bob, helper_req(other)).ok());
  // A command the helper does not know, sent for the right session.
  string wrong = S(proto::HELPER_HEAD) + esc(R"({"command":"dropEverything","sessionId":")" + bob + "\"}") +
                 S(proto::HELPER_TAIL);
  EXPECT_FALSE(request(bob, wrong).ok());
}

class NoMailboxEventsTest : public ServerFixture {
  // With mailbox_events off, sessions cannot ask for mailbox reports.
  void adjust(ServerOptions& opt) override { opt.mailbox_events = false; }
};

TEST_F(NoMailboxEventsTest, MailboxEventsRequestIsRefused) {
  string bob = login("bob", "hunter2");
  Reply r = request(bob, S(proto::MAILBOX_EVENTS_REQUEST));
  EXPECT_FALSE(r.ok());
  // The refusal carries an error text.
  EXPECT_FALSE(r.error().empty());
  admin("mail", R"({"account":"bob","from":"alice","subject":"s","body":"b"})");
  // Mail still arrives, but no session could ask for reports, so no event follows.
  EXPECT_NE(poll(bob, 0, 0).body.find(proto::EVENTS_NONE_MARK), string::npos);
}

}  // namespace
}  // namespace tolma_server::test
