// Other users' storage in tilde form, access lists, own rights, link
// passwords, custom attributes, subscriptions and share notifications.
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tolma_server::test {
namespace {

// Before each test both accounts log in, and `alice` and `bob` hold the session ids that every
// request of the test is sent in.
class SharingTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    alice = login("alice", "secret");
    bob = login("bob", "hunter2");
    // An empty id means the login reply carried no session attribute, and each later request would
    // then fail for a reason the test does not check.
    ASSERT_FALSE(alice.empty());
    ASSERT_FALSE(bob.empty());
  }
  // A folder of alice's with one file, bob holding `rights` on it.
  void share(const string& folder, const string& rights) {
    // The folder and its file are made in alice's own session. Only then is bob's entry added,
    // directly through the service rather than by a request. Empty rights leave bob with no entry
    // at all.
    ASSERT_TRUE(request(alice, mkdir_req(folder)).ok());
    ASSERT_TRUE(request(alice, write_req(folder + "/doc.txt", base64("alice's"))).ok());
    if (!rights.empty()) {
      ASSERT_TRUE(server->service().grant("alice", folder, "bob", rights));
    }
  }
  // Returns the text after the first `open` up to the next `close`. It returns "<missing>" when
  // `open` is absent, so a comparison with an expected empty string still fails. When `close` is
  // absent, the length is computed from npos and substr takes the rest of the body.
  string between(const string& body, std::string_view open, std::string_view close) {
    auto a = body.find(open);
    if (a == string::npos) return "<missing>";
    a += open.size();
    return body.substr(a, body.find(close, a) - a);
  }
  string alice, bob;
};

// What bob may do in a folder of alice's, for each set of rights he holds.
TEST_F(SharingTest, RightsDecideEachOperationInTildeForm) {
  // One thing bob tries against a base path in tilde form. `admin` chooses which refusal text a
  // disallowed run must carry.
  struct Op {
    const char* name;
    std::function<Reply(const string& base)> run;
    bool admin;  // refused with "required access right"
  };
  // The operations run in this order for every row. Download comes before replace, so in the "lrw"
  // row the downloaded body is still alice's text. Remove comes after every other use of doc.txt.
  const std::vector<Op> ops = {
      {"list", [&](const string& b) { return request(bob, list_req(b)); }, false},
      {"download", [&](const string& b) { return download(bob, b + "/doc.txt"); }, false},
      {"replace", [&](const string& b) { return request(bob, write_req(b + "/doc.txt", base64("bob"))); }, false},
      {"create", [&](const string& b) { return put(bob, b + "/new.txt", "bob's new"); }, false},
      {"mkdir", [&](const string& b) { return request(bob, mkdir_req(b + "/made")); }, false},
      {"remove", [&](const string& b) { return request(bob, remove_req(b + "/doc.txt")); }, false},
      {"acl", [&](const string& b) { return request(bob, attr_read_req(b, proto::ACL_SELECTOR)); }, true},
      {"password", [&](const string& b) { return request(bob, pwd_set_req(b, "k")); }, true},
  };
  struct Row {
    const char* rights;
    std::set<string> allowed;
  };
  // Each rights string is also what bob's own-rights read must return verbatim. With "li", create
  // and mkdir pass but replace of the existing doc.txt does not. With "lrw", all three pass. Only
  // rows holding "a" may read the access list or set a password.
  const Row rows[] = {
      {"", {}},
      {"l", {"list"}},
      {"lr", {"list", "download"}},
      {"li", {"list", "create", "mkdir"}},
      {"lrw", {"list", "download", "replace", "create", "mkdir"}},
      {"lrd", {"list", "download", "remove"}},
      {"lra", {"list", "download", "acl", "password"}},
  };
  // Numbers the folders Shared0, Shared1, ..., so that new.txt, made or a removed doc.txt from one
  // row never affects the next.
  int n = 0;
  for (const auto& row : rows) {
    string folder = "Shared" + std::to_string(n++);
    share(folder, row.rights);
    string base = "~alice/" + folder;
    Reply mine = request(bob, attr_read_req(base, proto::MY_RIGHTS_SELECTOR));
    // The empty row expects "" rather than "<missing>", so the own-rights markers must be present
    // even when bob holds no rights.
    EXPECT_EQ(between(mine.body, proto::MY_RIGHTS_OPEN, proto::MY_RIGHTS_CLOSE), row.rights);
    for (const auto& op : ops) {
      Reply r = op.run(base);
      bool allowed = row.allowed.contains(op.name);
      string label = string(row.rights) + "/" + op.name + ": " + r.body;
      // Download is a plain GET rather than a request fragment, so it is judged by status alone:
      // 200 with alice's text when allowed, 403 otherwise.
      if (string(op.name) == "download") {
        EXPECT_EQ(r.status, allowed ? 200 : 403) << label;
        if (allowed) {
          EXPECT_EQ(r.body, "alice's");
        }
        continue;
      }
      // Every other operation must succeed exactly when allowed. A refusal must name the admin
      // right for acl and password, and the access right for the rest.
      EXPECT_EQ(r.ok(), allowed) << label;
      if (!allowed) {
        std::string_view expected = op.admin ? proto::ERR_ADMIN_RIGHT : proto::ERR_ACCESS_RIGHT;
        EXPECT_NE(r.error().find(expected), string::npos) << label;
      }
    }
    // Checks the disk directly: doc.txt survives a row unless that row allowed remove, so refused
    // removals left nothing half done.
    EXPECT_EQ(fs::exists(files_of("alice") / folder / "doc.txt"), !row.allowed.contains("remove")) << row.rights;
  }
}

// Bob holds "lr" on Team and "lrw" on Team/Editors. A write inside Editors passes while one
// directly in Team is refused, so the deeper entry decides and gives nothing to its parent.
TEST_F(SharingTest, NearestAccessListEntryWins) {
  share("Team", "lr");
  ASSERT_TRUE(request(alice, mkdir_req("Team/Editors")).ok());
  ASSERT_TRUE(server->service().grant("alice", "Team/Editors", "bob", "lrw"));
  EXPECT_TRUE(request(bob, write_req("~alice/Team/Editors/x.txt", base64("x"))).ok());
  Reply refused = request(bob, write_req("~alice/Team/x.txt", base64("x")));
  EXPECT_NE(refused.error().find(proto::ERR_ACCESS_RIGHT), string::npos) << refused.body;
  // An unknown owner gives not-found, not an access refusal.
  Reply unknown = request(bob, list_req("~nobody/x"));
  EXPECT_NE(unknown.error().find(proto::ERR_NOT_FOUND), string::npos) << unknown.body;
  // Bob holds no remove right on Team, yet a missing file is expected to report not-found rather
  // than the access-right refusal.
  Reply missing = request(bob, remove_req("~alice/Team/none.txt"));
  EXPECT_NE(missing.error().find(proto::ERR_NOT_FOUND), string::npos) << missing.body;
}

// The write replaces the whole list, and the read returns it in the written order. "bob" and "Bob"
// stay separate keys, and bob's own rights come from the exact-case "bob" entry ("lr"), not from
// "Bob"'s "lrw".
TEST_F(SharingTest, AccessListWritesReplaceTheListInOrder) {
  share("Shared", "");
  const std::vector<std::pair<string, string>> entries = {{"bob", "lr"}, {"Bob", "lrw"}, {"carol", "l"}};
  ASSERT_TRUE(request(alice, acl_write_req("Shared", entries)).ok());
  Reply r = request(alice, attr_read_req("Shared", proto::ACL_SELECTOR));
  std::vector<std::pair<string, string>> read;
  size_t at = 0;
  // Each item starts at the split marker. Its key comes from the key attribute, and its value is
  // the text after the first '>' up to the item's close. Moving `at` past the marker makes the
  // next find reach the following item.
  while ((at = r.body.find(proto::ACL_ITEM_SPLIT, at)) != string::npos) {
    string piece = r.body.substr(at, r.body.find(proto::ACL_ITEM_CLOSE, at) - at);
    read.emplace_back(attr(piece, proto::ACL_KEY_ATTR), piece.substr(piece.find('>') + 1));
    at += proto::ACL_ITEM_SPLIT.size();
  }
  EXPECT_EQ(read, entries);
  EXPECT_EQ(between(request(bob, attr_read_req("~alice/Shared", proto::MY_RIGHTS_SELECTOR)).body,
                    proto::MY_RIGHTS_OPEN, proto::MY_RIGHTS_CLOSE), "lr");
  // Writing an empty list clears every entry, so no item marker is left in the read.
  ASSERT_TRUE(request(alice, acl_write_req("Shared", {})).ok());
  r = request(alice, attr_read_req("Shared", proto::ACL_SELECTOR));
  EXPECT_EQ(r.body.find(proto::ACL_ITEM_SPLIT), string::npos) << r.body;
  // A right letter outside the known set, or a key containing path characters, makes the whole
  // write fail.
  for (const auto& bad : std::vector<std::pair<string, string>>{{"bob", "lrz"}, {"../x", "l"}})
    EXPECT_FALSE(request(alice, acl_write_req("Shared", {bad})).ok()) << bad.first;
}

TEST_F(SharingTest, LinkPasswordsInKeyAndTextFormAndCleared) {
  share("Shared", "");
  // Reads the whole body of alice's password read. Before any set it carries no key form.
  auto read = [&] { return request(alice, attr_read_req("Shared", proto::ACCESS_PWD_SELECTOR)).body; };
  EXPECT_EQ(read().find(proto::PWD_KEY_OPEN), string::npos);
  ASSERT_TRUE(request(alice, pwd_set_req("Shared", "Ab3&<x")).ok());
  // The value was escaped into the request, and the reply carries it escaped as well: "Ab3&<x"
  // reads back as "Ab3&amp;&lt;x".
  EXPECT_EQ(between(read(), proto::PWD_KEY_OPEN, proto::PWD_KEY_CLOSE), "Ab3&amp;&lt;x");
  // A record stored directly in the metadata with its flag false is read back only in text form,
  // without the key markers.
  server->service().meta().set_link_password("alice", "Shared", LinkPassword{"plain", false});
  string text = read();
  EXPECT_EQ(text.find(proto::PWD_KEY_OPEN), string::npos);
  EXPECT_EQ(between(text, proto::PWD_TEXT_OPEN, proto::PWD_TEXT_CLOSE), "plain");
  // Clearing removes the metadata record and the text form from the read.
  ASSERT_TRUE(request(alice, pwd_clear_req("Shared")).ok());
  EXPECT_FALSE(server->service().meta().link_password("alice", "Shared"));
  EXPECT_EQ(read().find(proto::PWD_TEXT_CLOSE), string::npos) << read();
}

TEST_F(SharingTest, CustomAttributesAreReplacedAsAWholeAndReadBack) {
  share("Shared", "");
  // Custom attributes are written as a whole list. An empty value must come back as an opening and
  // closing pair, not as a self-closing element.
  ASSERT_TRUE(request(alice, custom_write_req("Shared/doc.txt", {{"empty", ""}, {string(proto::EDIT_LINK_ATTR), "1"}})).ok());
  Reply r = request(alice, attr_read_req("Shared/doc.txt", ""));
  EXPECT_EQ(between(r.body, proto::CUSTOM_ATTRS_OPEN, proto::CUSTOM_ATTRS_CLOSE),
            "<empty></empty><" + S(proto::EDIT_LINK_ATTR) + ">1</" + S(proto::EDIT_LINK_ATTR) + ">");
  // Hand-built because custom_write_req escapes values: here nested elements sit inside a custom
  // attribute, and the server must refuse them.
  Reply markup = request(alice, S(proto::SET_ATTRS_ELEMENT) + " id=\"1\" fileName=\"Shared/doc.txt\">" +
                                    S(proto::CUSTOM_ATTRS_OPEN) + "<a><b/></a>" + S(proto::CUSTOM_ATTRS_TAIL));
  EXPECT_FALSE(markup.ok());
  // Records go with the item: a file made again under the same name starts bare.
  ASSERT_TRUE(request(alice, remove_req("Shared/doc.txt")).ok());
  ASSERT_TRUE(request(alice, write_req("Shared/doc.txt", base64("again"))).ok());
  r = request(alice, attr_read_req("Shared/doc.txt", ""));
  EXPECT_EQ(between(r.body, proto::CUSTOM_ATTRS_OPEN, proto::CUSTOM_ATTRS_CLOSE), "");
}

// Bob's subscription requests: no rights and a folder that does not exist both give the
// access-right refusal; an unknown owner gives not-found; a path not in tilde form is refused by
// text.
TEST_F(SharingTest, SubscriptionsNeedRightsAndAnExistingFolder) {
  share("Shared", "lr");
  share("Private", "");
  struct Case {
    string path;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"~alice/Private", proto::ERR_ACCESS_RIGHT},
      {"~alice/Gone", proto::ERR_ACCESS_RIGHT},
      {"~nobody/x", proto::ERR_NOT_FOUND},
      {"Documents", "tilde form"},
      {"~alice/Shared", ""},
      {"~alice/Shared", ""},  // twice: listed once
  };
  for (const auto& c : cases) {
    Reply r = request(bob, subscribe_req(c.path));
    // An empty error marks a case that must be accepted. The second "~alice/Shared" must also
    // succeed, and the list below shows it only once.
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << r.body;
    } else {
      EXPECT_NE(r.error().find(c.error), string::npos) << c.path << ": " << r.body;
    }
  }
  // The admin endpoint adds "~alice/Private" for bob, which his own request was refused. The list
  // then shows it after Shared, in the order added.
  ASSERT_EQ(admin("subscribe", R"({"account":"bob","path":"~alice/Private"})").status, 200);
  Reply list = request(bob, subs_req());
  ASSERT_TRUE(list.ok());
  EXPECT_NE(list.body.find(proto::LIST_OK_MARK), string::npos);
  std::vector<string> items;
  size_t at = 0;
  // Each item's file name is read from the text after its split marker. attr takes the first
  // match, which is this item's.
  while ((at = list.body.find(proto::SUBS_ITEM_SPLIT, at)) != string::npos) {
    at += proto::SUBS_ITEM_SPLIT.size();
    items.push_back(attr(list.body.substr(at), proto::FILE_NAME_ATTR));
  }
  EXPECT_EQ(items, (std::vector<string>{"~alice/Shared", "~alice/Private"}));
  // Alice subscribed to nothing and lists no items, so subscriptions belong to the account that
  // made them.
  EXPECT_EQ(request(alice, subs_req()).body.find(proto::SUBS_ITEM_SPLIT), string::npos);
}

TEST_F(SharingTest, ShareNotificationLandsInTheRecipientsInbox) {
  // The folder name holds '&', to check where it is escaped. The subject keeps it raw, while the
  // body and block carry "&amp;".
  share("R&D", "lr");
  Reply r = request(alice, notify_req("Alice Smith", "alice", "R&D", "bob", "~alice/R&D"));
  ASSERT_TRUE(r.ok()) << r.body;
  auto inbox = server->service().meta().messages("bob");
  ASSERT_EQ(inbox.size(), 1u);
  const MailMessage& m = inbox[0];
  EXPECT_EQ(m.subject, "Access Control List: R&D");
  EXPECT_EQ(m.from, "Alice Smith <alice>");
  EXPECT_NE(m.body.find("<b>~alice/R&amp;D</b>"), string::npos) << m.body;
  // The block, as markup, carries the request and the escaped path verbatim.
  EXPECT_EQ(m.block.rfind("<syncRequest", 0), 0u) << m.block;
  EXPECT_NE(m.block.find("<request>filesSubscribe</request>"), string::npos) << m.block;
  EXPECT_NE(m.block.find("<params>~alice/R&amp;D</params>"), string::npos) << m.block;
  // The service state counts one message in bob's mailbox after one delivery.
  EXPECT_EQ(server->service().state()["mailbox"]["bob"], 1);

  // Bob names alice as sender and is refused. The recipient "nobody" is refused too, and neither
  // refusal adds to bob's inbox.
  Reply forged = request(bob, notify_req("Alice Smith", "alice", "x", "bob", "~alice/x"));
  EXPECT_FALSE(forged.ok()) << "the sender is the session's account";
  Reply nobody = request(alice, notify_req("Alice Smith", "alice", "x", "nobody", "~alice/x"));
  EXPECT_FALSE(nobody.ok());
  EXPECT_EQ(server->service().meta().messages("bob").size(), 1u);
}

}  // namespace
}  // namespace tolma_server::test
