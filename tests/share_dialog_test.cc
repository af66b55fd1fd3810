// The share dialog loop, played through the scripted fake runner against
// tolma-server: the scripts it shows, the server changes its answers make,
// and the escaping of hostile names in every script.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sharing/sharing.h"
#include "support/clipboard_tool.h"
#include "support/engine_env.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"

namespace pelm {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using KV = std::pair<std::string, std::string>;

// Each test plays alice's side: every reply queued with reply_script answers the next waited
// script in order, and the last reply must close or cancel the summary so the loop returns.
class ShareDialogTest : public test_support::EngineEnv {
  test_support::FakeClipboardTool clipboard_tool_;
 protected:
  void loop(const std::string& path) {
    // The server URL and user name passed here are the ones the public link is built from, as the
    // link test below checks.
    sharing::share_dialog_loop(*alice.runner, *alice.client, path, server->url(), "alice");
  }
  // Notifications started (not waited for) so far.
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    // A notification is a call that is started but not waited for, with the args "-e" and the
    // script, so args[1] is the script text; the escaping test at the end shows this shape.
    for (const auto& c : alice.runner->calls())
      if (!c.waited && c.args.size() == 2) out.push_back(c.args[1]);
    return out;
  }
  // What went to the clipboard tool.
  std::vector<std::string> clipboard() const {
    std::vector<std::string> out;
    for (const auto& c : alice.runner->calls())
      if (c.name != platform::commands::kScriptRunner && c.waited) out.push_back(c.stdin_text);
    return out;
  }
};

// The eleven replies give eleven scripts in this order: summary, name prompt (no action list while
// the ACL is empty), permission list, summary, action list, name, permission, summary, action
// list, name, summary.
TEST_F(ShareDialogTest, EmptyItemOffersCreateLinkAndAddsAUserWithoutTheActionList) {
  server_put("alice", "Docs/plan.txt", "plan");
  alice.runner->reply_script("button returned:Manage ACL");
  // The spaces and trailing comma are trimmed: the ACL below holds "ghost".
  alice.runner->reply_script("button returned:OK, text returned: ghost ,");  // no such account: the mail fails
  alice.runner->reply_script("false");                                        // permission list cancelled: "lr"
  alice.runner->reply_script("button returned:Manage ACL");
  alice.runner->reply_script("Add User");
  alice.runner->reply_script("button returned:OK, text returned:bob");
  alice.runner->reply_script("Admin");
  alice.runner->reply_script("button returned:Manage ACL");
  alice.runner->reply_script("Add User");
  alice.runner->reply_script("button returned:OK");  // no name entered: back to the summary
  alice.runner->reply_script("", 1);                 // summary cancelled: the loop ends
  loop("Docs/plan.txt");

  const auto scripts = alice.runner->waited_scripts();
  // One waited script per queued reply; a surplus or missing dialog step changes this count.
  ASSERT_EQ(scripts.size(), 11u);
  EXPECT_THAT(scripts[0], HasSubstr("\"No users shared with.\""));
  EXPECT_THAT(scripts[0], HasSubstr("\"  No public link.\""));
  EXPECT_THAT(scripts[0], HasSubstr(R"(buttons {"Manage ACL", "Create Link", "Close"})"));
  EXPECT_THAT(scripts[0], HasSubstr("with title \"Share — plan.txt\""));
  // The summary starts with the file line, then an empty line, before the user list.
  EXPECT_THAT(scripts[0], testing::StartsWith("set msg to \"File: Docs/plan.txt\" & return & \"\" & return & "));
  EXPECT_THAT(scripts[1], HasSubstr("Enter username to share with:"));
  EXPECT_THAT(scripts[4], HasSubstr(R"(choose from list {"Add User", "Remove User"})"));
  // Names keep the order they were added in; "lr" shows as Read and "lrwda" as Admin.
  EXPECT_THAT(scripts[7], HasSubstr("\"  ghost — Read\" & return & \"  bob — Admin\""));

  // A cancelled permission list still adds the user with "lr", as the ghost entry shows.
  EXPECT_THAT(alice.client->get_acl("Docs/plan.txt").value(), ElementsAre(KV{"ghost", "lr"}, KV{"bob", "lrwda"}));
  // The mail to bob arrived in his INBOX; the failed one to ghost is said.
  EXPECT_THAT(notifications(), ElementsAre(HasSubstr("ACL updated. The notification email could not be sent."),
                                           HasSubstr("ACL updated. Notification sent.")));
  // Only bob has an account, so only his mail is stored; ghost's failed mail is reported in a
  // notification, not stored.
  const auto mails = server->service().meta().messages("bob");
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subject, "Access Control List: plan.txt");
}

// "lrwdi" matches no named level, so the summary shows the raw rights, while "lrwd" shows as
// Read/Write.
TEST_F(ShareDialogTest, RemovingUsersAndShowingRawRights) {
  server_put("alice", "Shared/a.txt", "a");
  share("alice", "Shared", "bob", "lrwdi", false);
  ASSERT_TRUE(alice.client->set_acl("Shared", "carol", "lrwd"));
  alice.runner->reply_script("button returned:Manage ACL");
  alice.runner->reply_script("Remove User");
  alice.runner->reply_script("bob");
  alice.runner->reply_script("button returned:Manage ACL");
  alice.runner->reply_script("Remove User");
  alice.runner->reply_script("false");  // list cancelled: nothing removed
  alice.runner->reply_script("button returned:Close");
  loop("Shared");

  const auto scripts = alice.runner->waited_scripts();
  // Scripts: summary, action list, remove list, summary, action list, cancelled remove list,
  // summary.
  ASSERT_EQ(scripts.size(), 7u);
  EXPECT_THAT(scripts[0], HasSubstr("\"  bob — lrwdi\" & return & \"  carol — Read/Write\""));
  EXPECT_THAT(scripts[2], HasSubstr(R"(choose from list {"bob", "carol"} with title "Remove User")"));
  // Script 3 is the summary shown after bob was removed.
  EXPECT_THAT(scripts[3], Not(HasSubstr("bob —")));
  EXPECT_THAT(alice.client->get_acl("Shared").value(), ElementsAre(KV{"carol", "lrwd"}));
  // Removing users sends no notification.
  EXPECT_TRUE(notifications().empty());
}

TEST_F(ShareDialogTest, PublicLinkIsCreatedCopiedServedAndRemoved) {
  // The space in the name is percent-encoded as %20 in the link.
  server_put("alice", "Docs/a b.txt", "public bytes");
  alice.runner->reply_script("button returned:Create Link");
  alice.runner->reply_script("button returned:Public Link");
  alice.runner->reply_script("Copy Link");
  alice.runner->reply_script("button returned:Public Link");
  alice.runner->reply_script("Remove Link");
  alice.runner->reply_script("button returned:Close");
  loop("Docs/a b.txt");

  const auto scripts = alice.runner->waited_scripts();
  ASSERT_EQ(scripts.size(), 6u);
  const auto links = clipboard();
  ASSERT_EQ(links.size(), 2u);
  // The link created and the link copied later are the same string.
  EXPECT_EQ(links[0], links[1]);
  const std::string lead = "https://127.0.0.1/~alice@127.0.0.1/public-access/";
  ASSERT_THAT(links[0], testing::StartsWith(lead));
  ASSERT_THAT(links[0], testing::EndsWith("/a%20b.txt"));
  // The link is lead + password + "/a%20b.txt", and that tail is 10 characters, so the password is
  // what lies between; for an 8-character password the link is lead.size() + 18 long.
  const std::string password = links[0].substr(lead.size(), links[0].size() - lead.size() - 10);
  EXPECT_THAT(password, testing::MatchesRegex("[A-Za-z0-9]{8}"));
  EXPECT_THAT(scripts[1], HasSubstr("\"  " + links[0] + "\""));
  EXPECT_THAT(scripts[1], HasSubstr(R"(buttons {"Manage ACL", "Public Link", "Close"})"));
  EXPECT_THAT(scripts[5], HasSubstr("No public link."));
  EXPECT_THAT(notifications(), ElementsAre(HasSubstr("Link created and copied to clipboard"),
                                           HasSubstr("Link copied to clipboard"), HasSubstr("Public link removed")));
  // After Remove Link the server holds an empty access password.
  EXPECT_EQ(alice.client->get_access_pwd("Docs/a b.txt").value(), "");

  // While it existed, the server served the link by its path.
  ASSERT_TRUE(alice.client->set_access_pwd("Docs/a b.txt", password));
  httplib::Client http(server->url());
  auto got = http.Get(links[0].substr(std::string("https://127.0.0.1").size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "public bytes");
}

// These cases show the scheme always becoming https, the port being dropped, an "@host" suffix
// added only to a user without "@", a doubled scheme prefix stripped, a bare host accepted, and
// the name percent-encoded by its UTF-8 bytes.
TEST(PublicUrl, HostAccountAndName) {
  struct Case {
    std::string server, user, name, expected;
  };
  const std::vector<Case> cases = {
      {"https://files.example.org", "ann", "a b.txt", "https://files.example.org/~ann@files.example.org/public-access/PW/a%20b.txt"},
      {"http://files.example.org:8080", "ann@corp.example", "x.pdf",
       "https://files.example.org/~ann@corp.example/public-access/PW/x.pdf"},
      {"https://https://h", "ann", "ä.txt", "https://h/~ann@h/public-access/PW/%C3%A4.txt"},
      {"h.example", "ann", "r&d \"q\".txt", "https://h.example/~ann@h.example/public-access/PW/r%26d%20%22q%22.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sharing::build_public_url(c.server, c.user, "PW", c.name), c.expected);

  // PELM_LANHOST replaces localhost in the link, but leaves other hosts as they are.
  test_support::ScopedEnv lan("PELM_LANHOST", "192.168.1.5");
  EXPECT_EQ(sharing::build_public_url("http://localhost:8080", "ann", "PW", "f"),
            "https://192.168.1.5/~ann@192.168.1.5/public-access/PW/f");
  EXPECT_EQ(sharing::build_public_url("http://example.org", "ann", "PW", "f"),
            "https://example.org/~ann@example.org/public-access/PW/f");
}

TEST(ScriptLines, EveryLineEscapedAndJoined) {
  // CRLF and LF both end a line, a trailing newline adds no empty last string, and quotes and
  // backslashes are escaped in each line.
  EXPECT_EQ(sharing::to_script_lines("a\r\nb \"q\"\nc\\d\n"), R"("a" & return & "b \"q\"" & return & "c\\d")");
  EXPECT_EQ(sharing::to_script_lines("one"), R"("one")");
  // Leading empty lines are kept as empty strings.
  EXPECT_EQ(sharing::to_script_lines("\n\nx"), R"("" & return & "" & return & "x")");
}

// Names that could end a script string: a server other than tolma-server may
// return them, so the escaping is checked against scripted replies.
TEST(ShareDialogEscaping, HostileFileAndUserNamesStayInsideTheirStrings) {
  // A trailing backslash would escape a script string's closing quote if it were left unescaped.
  const std::string hostile_user = R"(evil\)";
  const std::string file = R"(Docs/x" & (do shell script "touch pwned") & "\.txt)";
  // The fake server answers login, answers an ACL read with the hostile user and a second key, and
  // acknowledges every other request with a bare done.
  test_support::ScriptedHttp http([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("login") != std::string::npos) {
      res.set_content(R"(<tolma><login id="1" status="done" sesId="S1" userName="alice" realName=""/></tolma>)",
                      "text/xml");
    } else if (req.body.find("attribute=\"acl\"") != std::string::npos && req.body.find("<fileAttrRead") != std::string::npos) {
      res.set_content("<tolma><fileAttrRead id=\"1\" status=\"done\"><acl><access key=\"" + hostile_user +
                          "\">lr</access><access key=\"a &amp; b\">lr</access></acl></fileAttrRead></tolma>",
                      "text/xml");
    } else {
      res.set_content(R"(<tolma><x id="1" status="done"/></tolma>)", "text/xml");
    }
  });
  auto client = tolma::TolmaClient::create(http.url());
  ASSERT_TRUE(client->login("alice", "pw"));
  test_support::FakeRunner runner;
  // Four scripts follow: summary, action list, remove list cancelled with exit code 1, and summary
  // cancelled, which ends the loop.
  runner.reply_script("button returned:Manage ACL");
  runner.reply_script("Remove User");
  runner.reply_script("", 1);
  runner.reply_script("", 1);
  sharing::share_dialog_loop(runner, *client, file, http.url(), "alice");
  // notify_mac starts its script without waiting, so it is the last recorded call and not one of
  // the waited scripts.
  sharing::notify_mac(runner, "say \"hi\" \\ there");

  const auto scripts = runner.waited_scripts();
  ASSERT_EQ(scripts.size(), 4u);
  // The title uses only the last path part, with each quote and backslash escaped so the injected
  // text stays inside the string.
  EXPECT_THAT(scripts[0], HasSubstr(R"(with title "Share — x\" & (do shell script \"touch pwned\") & \"\\.txt")"));
  EXPECT_THAT(scripts[0], HasSubstr(R"("  evil\\ — Read")"));
  EXPECT_THAT(scripts[2], HasSubstr(R"(choose from list {"evil\\", "a &amp; b"})"));
  const auto calls = runner.calls();
  ASSERT_FALSE(calls.back().waited);
  EXPECT_THAT(calls.back().args,
              ElementsAre("-e", R"(display notification "say \"hi\" \\ there" with title "Pelm Drive")"));
}

}  // namespace
}  // namespace pelm
