// The link gateway end to end: every link kind made against tolma-server and
// fetched over HTTP from its gateway, album records, key handling, the link
// menu and result dialogs through the scripted fake runner, and `--gw` with
// each of its messages.
#include <httplib.h>

#include <map>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "gateway/gateway.h"
#include "support/clipboard_tool.h"
#include "support/engine_env.h"
#include "support/process.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"

namespace pelm {
namespace {
namespace fs = std::filesystem;

using gateway::Kind;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// What went to the clipboard tool of a runner.
std::vector<std::string> clipboard(const test_support::FakeRunner& runner) {
  // Counts a call as a clipboard write when it is not the script runner and was waited for; its
  // standard input is the copied text. Opening a link is not waited for and is left out.
  std::vector<std::string> out;
  for (const auto& c : runner.calls())
    if (c.name != platform::commands::kScriptRunner && c.waited) out.push_back(c.stdin_text);
  return out;
}

// A failed request leaves status 0 and an empty body.
struct Fetched {
  int status = 0;
  std::string body;
};

class LinkGatewayTest : public test_support::EngineEnv {
  test_support::FakeClipboardTool clipboard_tool_;
 protected:
  // GETs a link (made with the server URL as its prefix) from the server.
  Fetched fetch(const std::string& link) {
    // Checked first, since the substr below only yields a server path when the link starts with
    // the server URL.
    EXPECT_THAT(link, testing::StartsWith(server->url()));
    httplib::Client http(server->url());
    auto r = http.Get(link.substr(server->url().size()));
    return r ? Fetched{r->status, r->body} : Fetched{};
  }
  // The same link with another key.
  static std::string with_key(const std::string& link, const std::string& key) {
    // Replaces the segment between "/pwd/" and the next slash; for example ".../pwd/Ab3dE6gH/"
    // becomes ".../pwd/WrongKey/".
    return std::regex_replace(link, std::regex("/pwd/[^/]+/"), "/pwd/" + key + "/");
  }
  static std::string key_of(const std::string& link) {
    std::smatch m;
    // Yields an empty string when the link has no "/pwd/<key>/" segment.
    return std::regex_search(link, m, std::regex("/pwd/([^/]+)/")) ? m[1].str() : "";
  }
  gateway::LinkResult make(Kind kind, const std::string& path, bool is_folder, test_support::Side* side = nullptr) {
    // Uses alice's client unless another side is given; the last argument is passed as an empty
    // string.
    return gateway::run(*(side ? side : &alice)->client, kind, path, is_folder, "");
  }
};

TEST_F(LinkGatewayTest, EveryLinkKindOpensItsItemAndAWrongKeyIsRefused) {
  server_put("alice", "Docs/a b.txt", "view me");
  server_put("alice", "Docs/Report.DOCX", "word bytes");
  server_put("alice", "Pics/one.JPG", "jpeg");
  server_put("alice", "Pics/two.heic", "heic");
  // The drop zone needs an existing folder on the server.
  ASSERT_TRUE(alice.client->dir_create("Drop"));

  struct Case {
    Kind kind;
    std::string path;
    bool is_folder;
    int status;
    std::string body_part;
  };
  const std::vector<Case> cases = {
      {Kind::View, "Docs/a b.txt", false, 200, "view me"},
      {Kind::View, "Docs", true, 200, "a b.txt"},
      {Kind::Edit, "Docs/Report.DOCX", false, 200, "word bytes"},
      // The development server has no converter: it answers 501 to a valid
      // key and 403 to a wrong one.
      {Kind::Pdf, "Docs/Report.DOCX", false, 501, "key are valid"},
      {Kind::Upload, "Drop", true, 200, "<form"},
      {Kind::Album, "Pics", true, 200, "one.JPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(gateway::kind_name(c.kind)) + " " + c.path);
    auto link = make(c.kind, c.path, c.is_folder);
    ASSERT_TRUE(link) << link.error();
    auto got = fetch(*link);
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.body, HasSubstr(c.body_part));
    // Every kind answers 403 to a wrong key, the PDF link included, which answers 501 with the
    // right key; so the key is checked before conversion is tried.
    EXPECT_EQ(fetch(with_key(*link, "WrongKey")).status, 403);
  }

  // The links have the documented shapes.
  const std::string prefix = server->url() + "/tolma/gateway/v1/";
  // The path keeps the owner's "~alice" prefix with the space percent-encoded; view keys are 8
  // characters. Album links name an album id instead of the folder, with a 12-character key.
  EXPECT_THAT(*make(Kind::View, "Docs/a b.txt", false),
              testing::MatchesRegex(prefix + "view/~alice/Docs/a%20b.txt/pwd/[A-Za-z0-9]{8}/"));
  EXPECT_THAT(*make(Kind::Pdf, "Docs/Report.DOCX", false),
              testing::MatchesRegex(prefix + "convert/~alice/Docs/Report.DOCX/pwd/[A-Za-z0-9]{8}/\\?format=pdf"));
  EXPECT_THAT(*make(Kind::Album, "Pics", true),
              testing::MatchesRegex(prefix + "album/~alice/album-[0-9a-z]+-[0-9a-z]{6}/pwd/[A-Za-z0-9]{12}/"));

  // The drop zone takes a file.
  const auto upload = *make(Kind::Upload, "Drop", true);
  httplib::Client http(server->url());
  // A multipart field "file" with filename in.txt; the server answers 201 and stores it in the
  // linked folder.
  httplib::MultipartFormDataItems items = {{"file", "dropped", "in.txt", "text/plain"}};
  auto posted = http.Post(upload.substr(server->url().size()), items);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(test_support::slurp(on_server("alice", "Drop/in.txt")), "dropped");
}

TEST_F(LinkGatewayTest, KeysAreReusedAndTheDropMarkerIsWrittenOnce) {
  ASSERT_TRUE(alice.client->dir_create("Drop"));
  const auto first = make(Kind::Upload, "Drop", true);
  ASSERT_TRUE(first);
  const fs::path marker = on_server("alice", "Drop/.tolma-drop");
  ASSERT_TRUE(fs::exists(marker));
  // The marker holds a single byte.
  EXPECT_EQ(fs::file_size(marker), 1u);
  const auto stamp = fs::last_write_time(marker);
  // Backdating by an hour makes a rewrite visible as a changed time even when it happens within
  // the same second.
  fs::last_write_time(marker, stamp - std::chrono::hours(1));

  const auto second = make(Kind::Upload, "Drop", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(key_of(*second), key_of(*first));
  EXPECT_EQ(fs::last_write_time(marker), stamp - std::chrono::hours(1)) << "the marker was written again";
  // A view link of the same folder uses the same key.
  EXPECT_EQ(key_of(*make(Kind::View, "Drop", true)), key_of(*first));
  EXPECT_EQ(alice.client->get_access_pwd("Drop").value(), key_of(*first));
}

TEST_F(LinkGatewayTest, LinkFailuresGiveTheirTexts) {
  server_put("alice", "Docs/notes", "no extension");
  server_put("alice", "Docs/a.txt", "text");
  server_put("alice", "Plain/readme.txt", "no images");
  // A folder whose name ends in ".png" is not an image, so "Pics" counts as holding none.
  server_put("alice", "Pics/fake.png/inner.txt", "a folder named like an image");
  share("alice", "Shared", "bob", "lr");
  server_put("alice", "Shared/s.txt", "s");
  const std::string collabora =
      "Collabora links are available for Office documents only (docx, xlsx, pptx, odt, ods, odp, doc, xls, ppt).";
  struct Case {
    Kind kind;
    std::string path;
    bool is_folder;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Kind::Edit, "Docs", true, collabora},
      {Kind::Edit, "Docs/notes", false, collabora},
      {Kind::Pdf, "Docs/a.txt", false, collabora},
      {Kind::Upload, "Docs/a.txt", false, "Upload links are for folders."},
      {Kind::Album, "Docs/a.txt", false, "Photo albums are created from a folder."},
      {Kind::Album, "~bob/Pics", true, "Photo albums can only be created from your own folders."},
      {Kind::Album, "Plain", true, "This folder contains no images."},
      {Kind::Album, "Pics", true, "This folder contains no images."},
  };
  for (const auto& c : cases) {
    auto r = make(c.kind, c.path, c.is_folder);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  // The album folder is only created after images are found, so failing cases leave no trace.
  EXPECT_FALSE(server_has("alice", "private/kelpo-albums")) << "nothing is written before the images are known";

  // Server refusals reach the report as their friendly texts.
  auto missing = make(Kind::View, "Docs/missing.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("file is not found"));
  // Bob asks for a link to alice's item and lacks the rights the server requires.
  auto not_owner = make(Kind::View, "~alice/Shared/s.txt", false, &bob);
  ASSERT_FALSE(not_owner);
  EXPECT_THAT(not_owner.error(), HasSubstr("required access right"));

  test_support::FakeRunner runner;
  // Each failure gives one waited dialog, and nothing reaches the clipboard.
  gateway::report(runner, Kind::View, missing);
  gateway::report(runner, Kind::View, not_owner);
  gateway::report(runner, Kind::Album, std::unexpected(std::string("This folder contains no images.")));
  EXPECT_THAT(runner.waited_scripts(),
              ElementsAre(HasSubstr("\"This item does not exist on the server (yet). Wait until it is synced, then "
                                    "try again.\" with title \"Pelm Drive\" buttons {\"OK\"}"),
                          HasSubstr("\"Links can only be created by the owner of this item (or someone with admin "
                                    "rights on it).\""),
                          HasSubstr("\"This folder contains no images.\"")));
  EXPECT_TRUE(clipboard(runner).empty());
}

TEST_F(LinkGatewayTest, AlbumRecordListsTheImagesAndIsProtectedByItsOwnKey) {
  server_put("alice", "Trips/Rome 2024/b.heic", "heic");
  server_put("alice", "Trips/Rome 2024/a.JPG", "jpeg");
  server_put("alice", "Trips/Rome 2024/notes.txt", "text");
  server_put("alice", "Trips/Rome 2024/raw", "no extension");
  server_put("alice", "Trips/Rome 2024/sub.png/x.jpg", "folder named like an image");
  // The existing albums folder must be reused rather than failing on creation.
  ASSERT_TRUE(alice.client->dir_create("private/kelpo-albums"));  // an existing album folder is reused

  auto link = make(Kind::Album, "Trips/Rome 2024", true);
  ASSERT_TRUE(link) << link.error();
  std::smatch m;
  // Captures the album id, "album-" plus a base-36 part and six more characters, and the link key.
  ASSERT_TRUE(std::regex_search(*link, m, std::regex("album/~alice/(album-[0-9a-z]+-[0-9a-z]{6})/pwd/([^/]+)/$")));
  const std::string id = m[1].str(), key = m[2].str();

  const std::string text = test_support::slurp(on_server("alice", "private/kelpo-albums/" + id + ".json"));
  const auto record = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys in sorted order, so this compares the exact set of fields in
  // alphabetical order.
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("accessPwd", "created", "description", "folderPath", "id", "images", "notes",
                                "organizer", "organizerName", "ratings", "status", "title"));
  // The text holds " 2024" in folderPath and title; the first space or newline being the first "
  // 2024" means no formatting whitespace comes before it.
  EXPECT_EQ(text.find_first_of(" \n"), text.find(" 2024")) << "compact JSON: " << text;
  EXPECT_EQ(record["accessPwd"], key);
  EXPECT_EQ(key.size(), 12u);
  // A UTC timestamp with milliseconds and a trailing Z.
  EXPECT_THAT(record["created"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));
  EXPECT_EQ(record["folderPath"], "Trips/Rome 2024");
  EXPECT_EQ(record["id"], id);
  std::set<std::string> images;
  for (const auto& i : record["images"]) images.insert(i["name"].get<std::string>());
  // Only files with image extensions count, in any letter case; notes.txt, the extensionless "raw"
  // and the folder "sub.png" are left out.
  EXPECT_EQ(images, (std::set<std::string>{"a.JPG", "b.heic"}));
  EXPECT_EQ(record["organizer"], "alice");
  EXPECT_EQ(record["organizerName"], "Alice Smith");
  EXPECT_EQ(record["status"], "open");
  EXPECT_EQ(record["title"], "Rome 2024");
  EXPECT_EQ(record["notes"], nlohmann::json::array());
  EXPECT_EQ(record["ratings"], nlohmann::json::array());
  EXPECT_EQ(record["description"], "");

  const auto page = fetch(*link);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(nlohmann::json::parse(page.body)["title"], "Rome 2024");
  // The wrong key has the real key's length of 12, so only its value differs.
  EXPECT_EQ(fetch(with_key(*link, "WrongKey0000")).status, 403);
  // The record file carries the album key as its own access key.
  EXPECT_EQ(alice.client->get_access_pwd("private/kelpo-albums/" + id + ".json").value(), key);

  // Without a real name the organizer's name is the account name; the
  // albums folder (and "private") are made when missing.
  server_put("bob", "Pics/x.png", "png");
  auto bobs = make(Kind::Album, "Pics", true, &bob);
  ASSERT_TRUE(bobs) << bobs.error();
  ASSERT_TRUE(std::regex_search(*bobs, m, std::regex("album/~bob/(album-[^/]+)/")));
  const auto bob_record =
      nlohmann::json::parse(test_support::slurp(on_server("bob", "private/kelpo-albums/" + m[1].str() + ".json")));
  EXPECT_EQ(bob_record["organizerName"], "bob");

  // A plain file in the albums folder's place does not count: making the
  // folder is attempted and its failure reported.
  fs::remove_all(on_server("bob", "private/kelpo-albums"));
  server_put("bob", "private/kelpo-albums", "a file");
  EXPECT_FALSE(make(Kind::Album, "Pics", true, &bob));
}

TEST(AlbumId, Base36) {
  // Digits come first, then lowercase letters: 35 is "z" and 36 is "10".
  EXPECT_EQ(gateway::to_base36(0), "0");
  EXPECT_EQ(gateway::to_base36(35), "z");
  EXPECT_EQ(gateway::to_base36(36), "10");
  EXPECT_EQ(gateway::to_base36(1765790000000ULL), "mj6xrvy8");
}

TEST_F(LinkGatewayTest, ResolveRelAndGatewayPaths) {
  share("alice", "Shared", "bob", "lr");
  share("alice", "Shared/Deep", "bob", "lr");
  share("alice", "Q: A", "bob", "lr");
  struct Case {
    std::string rel, expected;
  };
  // Bob's local paths map to "~alice/..." when they lie inside a share from alice; backslashes
  // become slashes, and a name that only starts with a share name, like "SharedX", stays as is.
  const std::vector<Case> cases = {
      {"alice/Shared", "~alice/Shared"},
      {"alice/Shared/x.txt", "~alice/Shared/x.txt"},
      {"alice/Shared/Deep/y.txt", "~alice/Shared/Deep/y.txt"},  // the longer candidate wins
      {"alice\\Shared\\z.txt", "~alice/Shared/z.txt"},
      {"alice/SharedX/z.txt", "alice/SharedX/z.txt"},
      {"alice/Q_ A/f", "~alice/Q: A/f"},  // local names are sanitized
      {"Docs/own.txt", "Docs/own.txt"},
      {"~carol/x", "~carol/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::resolve_rel(*bob.client, c.rel), c.expected) << c.rel;

  // Own paths get a "~alice" prefix; repeated slashes collapse, a trailing slash goes, spaces and
  // non-ASCII bytes are percent-encoded, and an empty path becomes the account root.
  const std::vector<Case> gw = {
      {"Documents/a b.txt", "~alice/Documents/a%20b.txt"},
      {"Documents//a//b", "~alice/Documents/a/b"},
      {"~bob/Sh ared/\xC3\xA4", "~bob/Sh%20ared/%C3%A4"},
      {"~bob", "~bob"},
      {"~bob/", "~bob"},
      {"", "~alice"},
  };
  for (const auto& c : gw) EXPECT_EQ(gateway::gw_path(*alice.client, c.rel), c.expected) << c.rel;
}

TEST_F(LinkGatewayTest, AvailabilityFollowsTheProbe) {
  EXPECT_TRUE(gateway::available(server->url()));
  // Trailing slashes on the server URL do not spoil the probe.
  EXPECT_TRUE(gateway::available(server->url() + "//"));
  test_support::ScriptedHttp other([](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nothing here", "text/plain");
  });
  // A server that answers but has no gateway, here 404, counts as unavailable, as does a port that
  // refuses connection.
  EXPECT_FALSE(gateway::available(other.url()));
  EXPECT_FALSE(gateway::available("http://127.0.0.1:1"));
}

TEST(LinkPrefix, PublicUrlWinsOverTheServer) {
  // With no public URL the server URL is the prefix; otherwise the public URL wins after spaces
  // and trailing slashes are trimmed.
  EXPECT_EQ(gateway::link_prefix("", "http://s:1"), "http://s:1/tolma/gateway/v1/");
  EXPECT_EQ(gateway::link_prefix("  https://files.example.org// ", "http://s:1"),
            "https://files.example.org/tolma/gateway/v1/");
}

// --- result dialogs -----------------------------------------------------------

TEST(Report, LinkIsCopiedAndShownWithItsNotes) {
  test_support::FakeClipboardTool clipboard_tool;
  struct Case {
    Kind kind;
    std::string link;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  };
  const std::string local_note = "Note: this link uses a local server address";
  const std::vector<Case> cases = {
      {Kind::View, "https://files.example.org/tolma/gateway/v1/view/~a/x/pwd/K/",
       {"view link: link copied to the clipboard.\n\nhttps://files.example.org/"},
       {local_note, "Anyone"}},
      {Kind::Edit, "http://127.0.0.1:8080/e", {"Collabora edit link: ", "can edit and save the document.", local_note}, {}},
      {Kind::Upload, "http://localhost/u", {"upload link (drop zone): ", "can upload files into this folder.", local_note}, {}},
      {Kind::Album, "http://[::1]:99/a", {"photo album link: ", local_note}, {}},
      {Kind::Pdf, "http://127.0.0.10/p", {"PDF link: "}, {local_note}},
  };
  for (const auto& c : cases) {
    test_support::FakeRunner runner;
    gateway::report(runner, c.kind, c.link);
    ASSERT_EQ(runner.waited_scripts().size(), 1u);
    const std::string script = runner.waited_scripts()[0];
    for (const auto& p : c.parts) EXPECT_THAT(script, HasSubstr(p)) << c.link;
    for (const auto& p : c.absent) EXPECT_THAT(script, Not(HasSubstr(p))) << c.link;
    EXPECT_THAT(script, HasSubstr(R"(with title "Pelm Drive — link copied" buttons {"Open", "OK"} default button "OK")"));
    // Each report copies the link exactly once.
    EXPECT_THAT(clipboard(runner), ElementsAre(c.link));
  }
}

TEST(ShowResult, OpenOpensTheLinkAndTextsAreEscaped) {
  test_support::FakeRunner runner;
  // The reply makes the dialog return Open, so the link is opened after the dialog.
  runner.reply_script("button returned:Open");
  gateway::show_result(runner, R"(T"itle\)", "say \"x\" \\ y", std::string("https://h/l"));
  runner.reply_script("button returned:OK");
  gateway::show_result(runner, "T", "m", std::string("https://h/other"));
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].stdin_text,
            R"(display dialog "say \"x\" \\ y" with title "T\"itle\\" buttons {"Open", "OK"} default button "OK")");
  EXPECT_FALSE(calls[1].waited);
  // Opening is a separate, unwaited call with the link as its only argument.
  EXPECT_THAT(calls[1].args, ElementsAre("https://h/l"));
  // With OK only the dialog call follows, so three calls in all.
  EXPECT_TRUE(calls[2].waited) << "OK opens nothing";
}

// --- the link menu ------------------------------------------------------------

TEST_F(LinkGatewayTest, LinkMenuMakesTheChosenKindOrOpensTheShareDialog) {
  // Backslashes never reach the prompt: they separate path parts.
  const std::string hostile = R"(Docs/q"uote & "more".txt)";
  server_put("alice", hostile, "hostile");
  auto& r = *alice.runner;
  // Chooses the view link from the menu; the second waited script is the result dialog.
  r.reply_script("Copy view link");
  gateway::mac_menu(r, *alice.client, hostile, false, server->url(), "alice", "");
  auto scripts = r.waited_scripts();
  ASSERT_EQ(scripts.size(), 2u);
  // The prompt shows only the file name with its quotes escaped; share settings is the default
  // item, and a file offers edit and PDF links.
  EXPECT_EQ(scripts[0],
            "choose from list {\"Share settings (people & public link)…\", \"Copy view link\", \"Copy Collabora edit "
            "link\", \"Copy PDF link\"} with title \"Pelm Drive\" with prompt \"q\\\"uote & \\\"more\\\".txt\" default "
            "items {\"Share settings (people & public link)…\"}");
  const auto links = clipboard(r);
  ASSERT_EQ(links.size(), 1u);
  // The copied link serves the file, so the hostile path was encoded correctly.
  EXPECT_EQ(fetch(links[0]).body, "hostile");
  EXPECT_THAT(scripts[1], HasSubstr("view link: link copied to the clipboard."));

  test_support::FakeRunner folder_runner;
  folder_runner.reply_script("Share settings (people & public link)…");
  folder_runner.reply_script("button returned:Close");
  gateway::mac_menu(folder_runner, *alice.client, "Docs", true, server->url(), "alice", "");
  scripts = folder_runner.waited_scripts();
  ASSERT_EQ(scripts.size(), 2u);
  // A folder offers upload and album links in place of the file-only kinds.
  EXPECT_THAT(scripts[0], HasSubstr(R"x("Copy view link", "Copy upload link (drop zone)", "Create photo album link"})x"));
  // Choosing share settings opens the share dialog for the item.
  EXPECT_THAT(scripts[1], HasSubstr("set msg to \"File: Docs\""));

  test_support::FakeRunner cancelled;
  // "false" is what a cancelled list returns; no further call follows.
  cancelled.reply_script("false");
  gateway::mac_menu(cancelled, *alice.client, "Docs", true, server->url(), "alice", "");
  EXPECT_EQ(cancelled.calls().size(), 1u);
}

TEST_F(LinkGatewayTest, TrayShareOffersTheFileMenuOnlyInsideTheSyncFolder) {
  const std::string folder = alice.folder.string();
  struct Case {
    std::string local;
    bool menu;
  };
  // Only a path strictly inside the sync folder opens the menu; a doubled slash is tolerated,
  // while the folder itself and a sibling sharing its name prefix are not.
  const std::vector<Case> cases = {
      {folder + "/Docs/a.txt", true},
      {folder + "//Docs/a.txt", true},
      {folder, false},
      {folder + "/", false},
      {folder + "-other/a.txt", false},
  };
  for (const auto& c : cases) {
    test_support::FakeRunner runner;
    // Cancels the menu so that at most one script is recorded.
    runner.reply_script("false");
    gateway::share_from_tray(runner, folder + "/", c.local, alice.client, "");
    const auto scripts = runner.waited_scripts();
    EXPECT_EQ(scripts.size(), c.menu ? 1u : 0u) << c.local;
    if (c.menu && !scripts.empty()) {
      EXPECT_THAT(scripts[0], HasSubstr(R"(with prompt "a.txt")"));
    }
  }
  test_support::FakeRunner runner;
  // Without a client nothing is run at all.
  gateway::share_from_tray(runner, folder, folder + "/Docs/a.txt", nullptr, "");
  EXPECT_TRUE(runner.calls().empty());
}

class NoLinkGatewayTest : public test_support::EngineEnv {
  // Starts the server without its gateway.
  void adjust(tolma_server::ServerOptions& opt) override { opt.gateway = false; }
};

TEST_F(NoLinkGatewayTest, WithoutTheGatewayTheShareDialogOpensAtOnce) {
  server_put("alice", "Docs/a.txt", "a");
  // The runner answers with an empty output and status 1.
  alice.runner->reply_script("", 1);
  gateway::mac_menu(*alice.runner, *alice.client, "Docs/a.txt", false, server->url(), "alice", "");
  const auto scripts = alice.runner->waited_scripts();
  ASSERT_EQ(scripts.size(), 1u);
  // Without the gateway the menu is skipped and the share dialog is the only script.
  EXPECT_THAT(scripts[0], HasSubstr("set msg to \"File: Docs/a.txt\""));
}

// --- `--gw` -------------------------------------------------------------------

class GwCommandTest : public LinkGatewayTest {
 protected:
  void SetUp() override {
    LinkGatewayTest::SetUp();
    // A sync folder name with a space in it.
    sync_folder = dir.path() / "Pelm Files";
    fs::create_directories(sync_folder);
  }
  // Writes the config atomically with mode 0600 at the path the program reads, under the data home
  // set below.
  void configure(const std::string& password) {
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.server_url = server->url();
    cfg.username = "alice";
    cfg.password = password;
    cfg.sync_folder = sync_folder.string();
    fs::create_directories(config::AppConfig::config_path().parent_path());
    ASSERT_TRUE(common::write_file_atomic(config::AppConfig::config_path(), config::serialize(cfg), 0600));
  }
  // Uses a fresh runner per call, keeps its clipboard writes in last_clipboard and returns the
  // dialogs it showed.
  std::vector<std::string> gw(const std::string& kind, const fs::path& local) {
    test_support::FakeRunner runner;
    gateway::handle_cli(runner, kind, local.string());
    last_clipboard = clipboard(runner);
    return runner.waited_scripts();
  }

  test_support::ScopedEnv data_home{"XDG_DATA_HOME", (dir.path() / "xdg-data").string()};
  fs::path sync_folder;
  std::vector<std::string> last_clipboard;
};

TEST_F(GwCommandTest, EachMessageAndALinkForAFileInsideTheSyncFolder) {
  EXPECT_THAT(gw("view", sync_folder / "a.txt"),
              ElementsAre(HasSubstr("\"Pelm Drive is not set up yet — start Pelm Drive and log in first.\"")));

  configure("wrong");
  EXPECT_THAT(gw("view", sync_folder / "a.txt"),
              ElementsAre(HasSubstr("\"Could not connect to the server: incorrect password\"")));

  configure("secret");
  const std::string outside = "\"Only files inside your Pelm Files folder can be shared.\"";
  // The sync folder itself, a sibling whose name starts the same, and a file elsewhere all get the
  // same refusal.
  EXPECT_THAT(gw("view", sync_folder), ElementsAre(HasSubstr(outside)));
  EXPECT_THAT(gw("view", dir.path() / "Pelm FilesX/a.txt"), ElementsAre(HasSubstr(outside)));
  EXPECT_THAT(gw("view", dir.path() / "elsewhere.txt"), ElementsAre(HasSubstr(outside)));
  // An unknown kind shows no dialog at all.
  EXPECT_TRUE(gw("share", sync_folder / "a.txt").empty()) << "an unknown kind does nothing";

  // Decomposed letters in the local name reach the server composed.
  server_put("alice", "Docs/Caf\xC3\xA9.txt", "coffee");
  // The local name uses e followed by a combining accent, the server name the single precomposed
  // letter; the link must use the server's form.
  test_support::spit(sync_folder / "Docs/Cafe\xCC\x81.txt", "coffee");
  const auto shown = gw("view", sync_folder / "Docs/Cafe\xCC\x81.txt");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0], HasSubstr("view link: link copied to the clipboard."));
  ASSERT_EQ(last_clipboard.size(), 1u);
  EXPECT_THAT(last_clipboard[0], HasSubstr("/view/~alice/Docs/Caf%C3%A9.txt/pwd/"));
  EXPECT_EQ(fetch(last_clipboard[0]).body, "coffee");

  // A folder inside the sync folder is a folder: its upload link works.
  fs::create_directories(sync_folder / "Drop");
  ASSERT_TRUE(alice.client->dir_create("Drop"));
  // A trailing slash names the folder, which the link code treats as a folder.
  gw("upload", sync_folder / "Drop/");
  ASSERT_EQ(last_clipboard.size(), 1u);
  EXPECT_EQ(fetch(last_clipboard[0]).status, 200);
}

TEST(LocalToPelm, InsideTheSyncFolderOnly) {
  test_support::TempDir d;
  fs::create_directories(d.path() / "Sync/Folder");
  const std::string sync = (d.path() / "Sync").string();
  struct Case {
    std::string local;
    std::optional<std::pair<std::string, bool>> expected;
  };
  // The folder flag comes from the disk: "Folder" exists as a directory, "a/b.txt" does not exist.
  // Decomposed letters come back composed; the sync root itself, a sibling folder and paths
  // outside give nullopt.
  const std::vector<Case> cases = {
      {sync + "/Folder", std::pair<std::string, bool>{"Folder", true}},
      {sync + "/Folder/", std::pair<std::string, bool>{"Folder", true}},
      {sync + "/a/b.txt", std::pair<std::string, bool>{"a/b.txt", false}},
      {sync + "\\a\\b.txt", std::pair<std::string, bool>{"a/b.txt", false}},
      {sync + "/e\xCC\x81", std::pair<std::string, bool>{"\xC3\xA9", false}},
      {sync, std::nullopt},
      {sync + "/", std::nullopt},
      {sync + "X/a.txt", std::nullopt},
      {d.path().string() + "/a.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::local_to_pelm(c.local, sync + "/"), c.expected) << c.local;
}

TEST(RandomKey, AlphabetLengthAndSpread) {
  std::set<std::string> seen;
  std::map<char, int> counts;
  for (int i = 0; i < 2000; ++i) {
    const std::string k = gateway::random_key(12);
    ASSERT_THAT(k, testing::MatchesRegex("[A-Za-z0-9]{12}"));
    seen.insert(k);
    for (char c : k) ++counts[c];
  }
  // 2000 keys with no repeat.
  EXPECT_EQ(seen.size(), 2000u);
  // 24,000 draws over 62 characters: every character shows up, none
  // dominates (expected about 387 each).
  EXPECT_EQ(counts.size(), 62u);
  // 12 × 2000 = 24000 characters over 62 symbols is about 387 each; under 600 means no symbol
  // dominates.
  for (const auto& [c, n] : counts) EXPECT_LT(n, 600) << c;
  EXPECT_EQ(gateway::random_key(0), "");
  EXPECT_EQ(gateway::random_key(100).size(), 100u);
}

// --- the real program ---------------------------------------------------------

// `pelm-drive --gw` and `--share` as processes, with a script runner and a
// clipboard tool on PATH that record what they are given.
class GwProcessTest : public test_support::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    home = dir.path() / "home";
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    // The script runner appends each script and a "---" separator to scripts.txt and always
    // answers OK; the clipboard tool writes what it gets to clipboard.txt.
    tool("osascript", "cat >> \"$HOME/scripts.txt\"; echo '---' >> \"$HOME/scripts.txt\"; echo 'button returned:OK'");
    tool("wl-copy", "cat > \"$HOME/clipboard.txt\"");
  }
  void tool(const std::string& name, const std::string& body) {
    test_support::spit(bin / name, "#!/bin/sh\n" + body + "\n");
    // owner_all sets the execute bit the program needs to run these tools.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  test_support::ProcessResult run(std::vector<std::string> args) {
    // Prepends the binary; PATH puts bin first so the tools above are found before system ones.
    args.insert(args.begin(), PELM_DRIVE_BIN);
    return test_support::run_process(args, {{"HOME", home.string()},
                                            {"XDG_DATA_HOME", ""},
                                            {"XDG_CONFIG_HOME", ""},
                                            {"DBUS_SESSION_BUS_ADDRESS", ""},
                                            {"NO_COLOR", "1"},
                                            {"WAYLAND_DISPLAY", "wayland-test"},  // the clipboard tool is wl-copy
                                            {"PATH", bin.string() + ":/usr/bin:/bin"}});
  }
  fs::path home, bin;
};

TEST_F(GwProcessTest, GwAndShareShowTheirDialogsAndMakeLinks) {
  fs::create_directories(home);
  auto r = run({"--gw", "view", (home / "Sync/a.txt").string()});
  // Without a config, --gw still exits 0 after showing the not-set-up dialog.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(test_support::slurp(home / "scripts.txt"), HasSubstr("Pelm Drive is not set up yet"));
  // --share stays silent without an account.
  fs::remove(home / "scripts.txt");
  EXPECT_EQ(run({"--share", (home / "Sync/a.txt").string()}).exit_status, 0);
  EXPECT_FALSE(fs::exists(home / "scripts.txt"));

  config::AppConfig cfg = config::AppConfig::defaults();
  cfg.server_url = server->url();
  cfg.username = "alice";
  cfg.password = "secret";
  cfg.sync_folder = (home / "Sync").string();
  // Written to the HOME-based data directory, since XDG_DATA_HOME is empty for the process.
  test_support::spit(home / ".local/share/kelpo/PelmDrive/config.json", config::serialize(cfg));
  server_put("alice", "a.txt", "from the program");
  r = run({"--gw", "view", (home / "Sync/a.txt").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string link = test_support::slurp(home / "clipboard.txt");
  EXPECT_THAT(test_support::slurp(home / "scripts.txt"), HasSubstr("view link: link copied to the clipboard.\n\n" + link));
  httplib::Client http(server->url());
  auto got = http.Get(link.substr(server->url().size()));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "from the program");
  // The log names the link without its key.
  const std::string log = test_support::slurp(home / ".local/share/kelpo/PelmDrive/pelmdrive.log");
  EXPECT_THAT(log, HasSubstr("[GW] view → " + server->url() + "/tolma/gateway/v1/view/~alice/a.txt/pwd/***/"));
  // The view key is the 8 characters after "/pwd/"; the log must mask it.
  const std::string key = link.substr(link.find("/pwd/") + 5, 8);
  EXPECT_THAT(log, Not(HasSubstr(key)));

  // --share shows the link menu; the user picks the view link.
  tool("osascript", "cat >> \"$HOME/scripts.txt\"; echo 'Copy view link'");
  fs::remove(home / "clipboard.txt");
  fs::remove(home / "scripts.txt");
  r = run({"--share", (home / "Sync/a.txt").string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(test_support::slurp(home / "scripts.txt"),
              HasSubstr(R"x(choose from list {"Share settings (people & public link)…", "Copy view link")x"));
  // The key of the earlier view link is reused, so the clipboard holds the same link.
  EXPECT_EQ(test_support::slurp(home / "clipboard.txt"), link) << "the same key is used again";
}

}  // namespace
}  // namespace pelm
