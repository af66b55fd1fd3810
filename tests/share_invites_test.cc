// Share invitations end to end: alice shares through the share dialog, bob's
// scanner finds the mail in his INBOX and the helper's pending shares, the
// popup accepts, dismissals are remembered across a restart. Everything runs
// against tolma-server in-process with real session clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "share_invites/popup.h"
#include "share_invites/share_invites.h"
#include "sharing/sharing.h"
#include "support/engine_env.h"
#include "tolma/text.h"

namespace pelm {
namespace {
namespace fs = std::filesystem;

using share_invites::ShareInviteScanner;
using sync::ShareInvite;
using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;

std::vector<std::string> uids(const std::vector<ShareInvite>& invites) {
  std::vector<std::string> out;
  for (const auto& i : invites) out.push_back(i.uid);
  return out;
}

class ShareInvitesTest : public test_support::EngineEnv {
 protected:
  fs::path dismissed_file() const { return dir.path() / "config/kelpo/pelm-drive/dismissed-shares.json"; }

  std::shared_ptr<ShareInviteScanner> make_scanner(test_support::Side& side) {
    auto made = ShareInviteScanner::create(side.client, side.clock, dismissed_file());
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    if (!made) return nullptr;
    (*made)->set_new_invite_callback([this](const ShareInvite& i) { announced.push_back(i.uid); });
    return *made;
  }

  // The next poll reply of the side's session that holds task events.
  std::string task_events(test_support::Side& side) {
    for (int i = 0; i < 20; ++i) {
      auto r = side.client->poll_async(ack, 1);
      if (r.kind != tolma::PollOutcome::Kind::Body) continue;
      ack = tolma::parse_u64(tolma::extract_attr(r.body, "respSeq").value_or("0"));
      if (r.body.find("<taskEvent") != std::string::npos) return r.body;
    }
    ADD_FAILURE() << "no task event arrived";
    return {};
  }

  void mail(const std::string& subject, const std::string& block, const std::string& to = "bob") {
    ASSERT_TRUE(server->service().deliver_mail(to, "alice", subject, "<p>shared</p>", block));
  }
  static std::string block(const std::string& request, const std::string& params) {
    return "<syncRequest version=\"1\"><name>x</name><request>" + request + "</request><params>" + params +
           "</params></syncRequest>";
  }

  std::vector<std::string> announced;  // written by the callback on the test thread
  std::uint64_t ack = 0;
};

TEST_F(ShareInvitesTest, SharedThroughTheDialogFoundInTheInboxAndAcceptedFromThePopup) {
  server_put("alice", "Shared/a.txt", "hello");
  // alice: summary -> Manage ACL -> (empty list) user name -> Read/Write -> summary -> Close.
  alice.runner->reply_script("button returned:Manage ACL");
  alice.runner->reply_script("button returned:OK, text returned:  bob ,");
  alice.runner->reply_script("Read/Write");
  alice.runner->reply_script("button returned:Close");
  sharing::share_dialog_loop(*alice.runner, *alice.client, "Shared", server->url(), "alice");
  EXPECT_THAT(alice.client->get_acl("Shared").value(), ElementsAre(std::pair<std::string, std::string>{"bob", "lrwd"}));

  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  bob.engine->set_invite_scanner(scanner);
  const auto pending = scanner->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].path, "~alice/Shared");
  EXPECT_EQ(pending[0].name, "Shared");
  EXPECT_EQ(pending[0].request, "filesSubscribe");
  EXPECT_THAT(pending[0].sender, HasSubstr("Alice Smith"));
  EXPECT_THAT(pending[0].subject, testing::StartsWith("Access Control List:"));
  // Found while the scanner was made, before any callback was installed.
  EXPECT_TRUE(announced.empty());

  // The helper reports the same folder; it is not listed twice.
  scanner->on_task_events(task_events(bob));
  EXPECT_EQ(uids(scanner->pending()), uids(pending));

  bob.runner->reply_script("button returned:Accept");
  share_invites::show_invite_popup(*bob.runner, pending[0], *bob.engine);
  EXPECT_THAT(bob.runner->waited_scripts().front(), HasSubstr("Alice Smith &lt;alice&gt; has shared the folder \\\"Shared\\\""));
  EXPECT_TRUE(scanner->pending().empty());
  EXPECT_EQ(test_support::slurp(bob.local("alice/Shared/a.txt")), "hello");
  EXPECT_THAT(bob.client->file_sub_list().value(), ElementsAre(Field(&tolma::FileSubscription::raw, "~alice/Shared")));
  // The mail was marked read: a new scan finds nothing.
  scanner->rescan();
  EXPECT_TRUE(scanner->pending().empty());
}

TEST_F(ShareInvitesTest, InboxScanKeepsOnlyValidSubscribeRequests) {
  mail("Access Control List: Good", block("filesSubscribe", "~alice//Shared/report.pdf"));
  mail("Weekly news", block("filesSubscribe", "~alice/News"));
  mail("Access Control List: no tilde", block("filesSubscribe", "alice/Other"));
  mail("Access Control List: other kind", block("filesUnsubscribe", "~alice/Gone"));
  mail("Access Control List: no block", "");
  mail("Access Control List: empty request", block("", "~alice/Empty"));

  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  const auto pending = scanner->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].path, "~alice/Shared");
  EXPECT_EQ(pending[0].name, "Shared");

  // A second scan announces nothing already listed; a new mail is announced once.
  scanner->rescan();
  EXPECT_TRUE(announced.empty());
  mail("Access Control List: Later", block("filesSubscribe", "~alice/Later"));
  scanner->on_inbox_event();
  scanner->rescan();
  ASSERT_EQ(scanner->pending().size(), 2u);
  EXPECT_THAT(announced, ElementsAre(scanner->pending()[1].uid));
}

TEST_F(ShareInvitesTest, HelperAnswersAnnounceOnlyLaterNewcomersAndDismissalsSurviveARestart) {
  ASSERT_TRUE(server->service().grant("alice", "Photos", "bob", "lr"));
  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  scanner->on_task_events(task_events(bob));
  EXPECT_THAT(uids(scanner->pending()), ElementsAre("acl:~alice/Photos"));
  EXPECT_TRUE(announced.empty()) << "the first helper answer announces nothing";

  ASSERT_TRUE(server->service().grant("alice", "Docs", "bob", "lr"));
  scanner->request_helper_scan();
  scanner->on_task_events(task_events(bob));
  EXPECT_THAT(uids(scanner->pending()), testing::UnorderedElementsAre("acl:~alice/Photos", "acl:~alice/Docs"));
  EXPECT_THAT(announced, ElementsAre("acl:~alice/Docs"));

  ASSERT_TRUE(scanner->dismiss("acl:~alice/Docs"));
  EXPECT_THAT(uids(scanner->pending()), ElementsAre("acl:~alice/Photos"));
  EXPECT_EQ(test_support::slurp(dismissed_file()), R"(["~alice/Docs"])");

  // A new run reads the dismissed file: Docs stays away, Photos comes back.
  scanner.reset();
  announced.clear();
  auto again = make_scanner(bob);
  ASSERT_TRUE(again);
  again->on_task_events(task_events(bob));
  EXPECT_THAT(uids(again->pending()), ElementsAre("acl:~alice/Photos"));

  // Accepting a helper invitation subscribes its path as given.
  auto accepted = again->accept("acl:~alice/Photos");
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, "~alice/Photos");
  EXPECT_TRUE(again->pending().empty());
}

TEST_F(ShareInvitesTest, HelperEventsAreFilteredAndMergedWithInboxInvitations) {
  mail("Access Control List: Shared", block("filesSubscribe", "~alice/Shared"));
  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  ASSERT_EQ(scanner->pending().size(), 1u);
  const std::string inbox_uid = scanner->pending()[0].uid;

  auto event = [](const std::string& json) {
    return "<events respSeq=\"9\"><taskEvent taskId=\"t\" eventName=\"reportSearchResult\">" + tolma::xml_esc(json) +
           "</taskEvent></events>";
  };
  // First answer: fills silently. The entry for the INBOX folder is dropped,
  // attachments of other owners are ignored, a missing name comes from the
  // folder, a non-object entry gives empty fields.
  scanner->on_task_events(event(
      R"({"command":"getPendingShares","data":{"pending":[)"
      R"({"path":"~alice//Shared","folder":"Shared","owner":"alice"},)"
      R"({"path":"~alice/Task Attachments/x","folder":"Task Attachments/x","owner":"alice"},)"
      R"({"path":"~carol/Event Attachments","folder":"Event Attachments","owner":"carol"},)"
      R"({"path":"~alice/Deep/Trip","folder":"Deep/Trip","owner":"alice"}]}})"));
  auto pending = scanner->pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].uid, inbox_uid);
  EXPECT_EQ(pending[1].uid, "acl:~alice/Deep/Trip");
  EXPECT_EQ(pending[1].name, "Trip");
  EXPECT_EQ(pending[1].sender, "alice");
  EXPECT_TRUE(announced.empty());

  // "data" as a JSON string; a later answer replaces the helper entries and
  // announces only the uid that was not there before.
  scanner->on_task_events(event(
      R"({"command":"getPendingShares","data":"{\"pending\":[{\"path\":\"~alice/Deep/Trip\",\"name\":\"Trip\"},{\"path\":\"~dave/Music\",\"name\":\"Tunes\",\"owner\":\"dave\"}]}"})"));
  EXPECT_THAT(uids(scanner->pending()), ElementsAre(inbox_uid, "acl:~alice/Deep/Trip", "acl:~dave/Music"));
  EXPECT_THAT(announced, ElementsAre("acl:~dave/Music"));

  // Answers that are not pending-share lists change nothing.
  const auto before = uids(scanner->pending());
  scanner->on_task_events(event(R"({"command":"getPendingShares","data":{"pending":"none"}})"));
  scanner->on_task_events(event(R"({"command":"otherCommand","data":{"pending":[]}})"));
  scanner->on_task_events(event("not json"));
  scanner->on_task_events("<taskEvent eventName=\"reportSearchResult\">unterminated");
  EXPECT_EQ(uids(scanner->pending()), before);
  EXPECT_EQ(scanner->helper_scans(), 2u);

  // The same folder from both sources: accepting one removes both.
  ASSERT_TRUE(server->service().grant("alice", "Later", "bob", "lr"));
  scanner->on_task_events(event(R"({"command":"getPendingShares","data":{"pending":[{"path":"~alice/Later","name":"Later"}]}})"));
  mail("Access Control List: Later", block("filesSubscribe", "~alice/Later"));
  scanner->rescan();
  const auto both = scanner->pending();
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[1].uid, "acl:~alice/Later");
  EXPECT_EQ(both[2].path, "~alice/Later");
  auto accepted = scanner->accept(both[2].uid);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(*accepted, "~alice/Later");
  EXPECT_THAT(uids(scanner->pending()), ElementsAre(inbox_uid));
}

TEST_F(ShareInvitesTest, PopupDismissesOnlyOnTheDismissButton) {
  ASSERT_TRUE(server->service().grant("alice", "Photos", "bob", "lr"));
  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  bob.engine->set_invite_scanner(scanner);
  scanner->on_task_events(task_events(bob));
  const auto invite = scanner->pending().at(0);

  // No script runner, a closed dialog, an unknown answer: still pending.
  bob.runner->missing = true;
  share_invites::show_invite_popup(*bob.runner, invite, *bob.engine);
  bob.runner->missing = false;
  bob.runner->reply_script("", 1);
  share_invites::show_invite_popup(*bob.runner, invite, *bob.engine);
  bob.runner->reply_script("gave up");
  share_invites::show_invite_popup(*bob.runner, invite, *bob.engine);
  EXPECT_EQ(uids(scanner->pending()), std::vector<std::string>{invite.uid});
  EXPECT_FALSE(fs::exists(dismissed_file()));

  bob.runner->reply_script("button returned:Dismiss");
  share_invites::show_invite_popup(*bob.runner, invite, *bob.engine);
  EXPECT_TRUE(scanner->pending().empty());
  EXPECT_EQ(test_support::slurp(dismissed_file()), R"(["~alice/Photos"])");
  const auto scripts = bob.runner->waited_scripts();
  ASSERT_FALSE(scripts.empty());
  EXPECT_EQ(scripts.back(),
            "display dialog \"alice has shared the folder \\\"Photos\\\" with you.\\n\\nAccept and start syncing?\" "
            "with title \"Pelm Drive — Share invitation\" buttons {\"Dismiss\", \"Accept\"} default button \"Accept\" "
            "with icon note");
}

TEST(InvitePopup, HostileNamesStayInsideTheDialogStrings) {
  test_support::FakeRunner runner;
  runner.reply_script("button returned:Accept");
  EXPECT_EQ(share_invites::ask_accept(runner, R"(T" & "x\)", "line \"one\" \\\nline two"),
            share_invites::Choice::Accept);
  ASSERT_EQ(runner.waited_scripts().size(), 1u);
  EXPECT_EQ(runner.waited_scripts()[0],
            R"(display dialog "line \"one\" \\\nline two" with title "T\" & \"x\\" buttons {"Dismiss", "Accept"} )"
            R"(default button "Accept" with icon note)");
}

TEST_F(ShareInvitesTest, UnknownUidsFailAndAFailedSubscribeKeepsTheInvitation) {
  mail("Access Control List: Nowhere", block("filesSubscribe", "~nobody/Nowhere"));
  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  const auto before = scanner->pending();
  ASSERT_EQ(before.size(), 1u);

  auto unknown = scanner->accept("4711");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "invite UID 4711 not in pending list");

  EXPECT_FALSE(scanner->accept(before[0].uid));  // the server refuses the subscription
  EXPECT_EQ(uids(scanner->pending()), uids(before));

  // Dismissing an INBOX invitation marks its mail read.
  ASSERT_TRUE(scanner->dismiss(before[0].uid));
  EXPECT_TRUE(scanner->pending().empty());
  scanner->rescan();
  EXPECT_TRUE(scanner->pending().empty());
  EXPECT_FALSE(fs::exists(dismissed_file()));
}

TEST_F(ShareInvitesTest, HelperRefusalSwitchesHelperDiscoveryOffButTransientFailuresDoNot) {
  auto scanner = make_scanner(bob);
  ASSERT_TRUE(scanner);
  // A dropped connection is transient: the helper stays on.
  fault("request", 1, 0, /*drop=*/true);
  scanner->request_helper_scan();
  EXPECT_TRUE(scanner->helper_available());
  // An error answer is not: helper discovery ends for the run.
  fault("request", 1, 200, false, "<tolma><error id=\"t1\" errorText=\"unknown task\"/></tolma>");
  scanner->request_helper_scan();
  EXPECT_FALSE(scanner->helper_available());

  // The periodic scan asks again only after 600 s.
  auto fresh = make_scanner(bob);
  ASSERT_TRUE(fresh);
  fault("request", 1, 200, false, "<tolma><error id=\"t1\" errorText=\"unknown task\"/></tolma>");
  bob.clock->advance(std::chrono::seconds(599));
  fresh->maybe_periodic_helper_scan();
  EXPECT_TRUE(fresh->helper_available()) << "not due yet: no request was sent";
  bob.clock->advance(std::chrono::seconds(1));
  fresh->maybe_periodic_helper_scan();
  EXPECT_FALSE(fresh->helper_available());
}

}  // namespace
}  // namespace pelm
