// The link gateway (probe, view, edit, PDF, upload and album links) and
// public links: right keys open exactly the shared item, wrong or missing
// keys and every way out of the item are refused.
#include <fstream>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tolma_server::test {
namespace {

// Every test starts from this tree. Shared, keyed KeyShared1, holds a b.txt, Sub/deep.txt and
// report.docx. Other, keyed KeyOther22, holds secret.txt. Drop starts without a key.
class GatewayTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    alice = login("alice", "secret");
    for (const char* dir : {"Shared", "Shared/Sub", "Drop", "Other"}) ASSERT_TRUE(request(alice, mkdir_req(dir)).ok());
    ASSERT_TRUE(request(alice, write_req("Shared/a b.txt", base64("hello"))).ok());
    ASSERT_TRUE(request(alice, write_req("Shared/Sub/deep.txt", base64("deep"))).ok());
    ASSERT_TRUE(request(alice, write_req("Shared/report.docx", base64("docx-bytes"))).ok());
    ASSERT_TRUE(request(alice, write_req("Other/secret.txt", base64("secret"))).ok());
    ASSERT_TRUE(request(alice, pwd_set_req("Shared", "KeyShared1")).ok());
    ASSERT_TRUE(request(alice, pwd_set_req("Other", "KeyOther22")).ok());
  }
  // gw must already be percent-encoded, because it is pasted into the path unchanged.
  static string link(const string& kind, const string& gw, const string& key) {
    return S(proto::GATEWAY_PATH) + kind + "/" + gw + "/pwd/" + key + "/";
  }
  // Sends one multipart part in the field "file", the field name the gateway's upload form uses.
  Reply send_file(const string& url, const string& name, const string& bytes) {
    httplib::Client c(server->url());
    httplib::MultipartFormDataItems items = {{"file", bytes, name, "text/plain"}};
    return to_reply(c.Post(url, items));
  }
  string alice;
};

// The probe path answers its marker without any key.
TEST_F(GatewayTest, ProbeAnswersItsMarker) {
  Reply r = get(S(proto::GATEWAY_PROBE_PATH));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(proto::GATEWAY_PROBE_MARK), string::npos);
}

TEST_F(GatewayTest, ViewLinksOpenOnlyWithTheRightKey) {
  struct Case {
    string url;
    int status;
    string body_has;
  };
  // Covers the right key on an item and inside its folder, wrong keys and another item's key,
  // encoded parent steps, the root, another or unknown account, a missing or empty key, a missing
  // file and an unknown link kind.
  const Case cases[] = {
      {link("view", "~alice/Shared/a%20b.txt", "KeyShared1"), 200, "hello"},
      {link("view", "~alice/Shared/Sub/deep.txt", "KeyShared1"), 200, "deep"},  // inside the shared folder
      {link("view", "~alice/Shared/a%20b.txt", "KeyShared2"), 403, ""},
      {link("view", "~alice/Shared/a%20b.txt", "KeyOther22"), 403, ""},           // another item's key
      {link("view", "~alice/Other/secret.txt", "KeyShared1"), 403, ""},
      {link("view", "~alice/Shared/..%2FOther/secret.txt", "KeyShared1"), 404, ""},
      {link("view", "~alice/Shared/%2E%2E/Other/secret.txt", "KeyShared1"), 404, ""},
      {link("view", "~alice", "KeyShared1"), 403, ""},                             // the root has no key
      {link("view", "~bob/Shared", "KeyShared1"), 403, ""},
      {link("view", "~nobody/Shared", "KeyShared1"), 403, ""},
      {S(proto::GATEWAY_PATH) + "view/~alice/Shared/a%20b.txt/", 404, ""},         // no key at all
      {S(proto::GATEWAY_PATH) + "view/~alice/Shared/a%20b.txt/pwd//", 403, ""},      // an empty key
      {link("view", "~alice/Shared/missing.txt", "KeyShared1"), 404, ""},
      {link("frobnicate", "~alice/Shared/a%20b.txt", "KeyShared1"), 404, ""},
  };
  for (const auto& c : cases) {
    Reply r = get(c.url);
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    if (!c.body_has.empty()) {
      EXPECT_EQ(r.body, c.body_has) << c.url;
    }
    if (c.status != 200) {
      // Other/secret.txt holds "secret", so no refusal may contain that word.
      EXPECT_EQ(r.body.find("secret"), string::npos) << c.url;
    }
  }
}

// The symlink points from inside Shared to Other. It must not appear on the page, and a path
// through it answers 404.
TEST_F(GatewayTest, FolderViewIsAListingPageThatStaysInside) {
  // A symbolic link placed inside the shared folder is neither listed nor followed.
  fs::create_symlink(files_of("alice") / "Other", files_of("alice") / "Shared" / "escape");
  Reply r = get(link("view", "~alice/Shared", "KeyShared1"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.content_type.find("text/html"), string::npos);
  EXPECT_NE(r.body.find("a b.txt"), string::npos);
  EXPECT_NE(r.body.find("Sub/"), string::npos);
  // The page's entry must equal what link() builds: the space as %20 and the folder's own key.
  EXPECT_NE(r.body.find(link("view", "~alice/Shared/a%20b.txt", "KeyShared1")), string::npos) << r.body;
  EXPECT_EQ(r.body.find("escape"), string::npos);
  EXPECT_EQ(get(link("view", "~alice/Shared/escape/secret.txt", "KeyShared1")).status, 404);
}

// Editing is refused until the edit flag is set. After that, GET serves the bytes and PUT replaces
// them. A wrong key gives 403, and a held lock gives 423.
TEST_F(GatewayTest, EditLinksServeAndSaveOnlyEditableDocuments) {
  string url = link("edit", "~alice/Shared/report.docx", "KeyShared1");
  EXPECT_EQ(get(url).status, 403);  // not marked editable yet
  ASSERT_TRUE(request(alice, custom_write_req("Shared/report.docx", {{S(proto::EDIT_LINK_ATTR), "1"}})).ok());
  Reply r = get(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "docx-bytes");
  httplib::Client c(server->url());
  EXPECT_EQ(c.Put(url, "new version", "application/octet-stream")->status, 200);
  Reply down = download(alice, "Shared/report.docx");
  EXPECT_EQ(down.body, "new version");
  EXPECT_EQ(c.Put(link("edit", "~alice/Shared/report.docx", "wrong"), "x", "text/plain")->status, 403);
  // A document locked by someone is not overwritten through the link.
  ASSERT_TRUE(request(alice, lock_acquire_req("Shared/report.docx", "20991231T000000Z", "alice")).ok());
  EXPECT_EQ(c.Put(url, "clobber", "application/octet-stream")->status, 423);
}

// A DOCX with the right key answers 501 and with a wrong key 403. A file that is already PDF is
// served with the PDF type.
TEST_F(GatewayTest, PdfLinksCheckTheKeyAndSayConversionIsMissing) {
  EXPECT_EQ(get(link("convert", "~alice/Shared/report.docx", "KeyShared1") + "?format=pdf").status, 501);
  EXPECT_EQ(get(link("convert", "~alice/Shared/report.docx", "bad") + "?format=pdf").status, 403);
  ASSERT_TRUE(request(alice, write_req("Shared/ready.pdf", base64("%PDF-1.4"))).ok());
  Reply pdf = get(link("convert", "~alice/Shared/ready.pdf", "KeyShared1") + "?format=pdf");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.content_type, S(proto::MIME_PDF));
}

// Uploads are refused until the upload flag is set. A repeated name gets "x (1).txt", and a path
// in the sent name is cut to its last piece inside Drop. The marker name and a wrong key are
// refused, and the first x.txt keeps its bytes.
TEST_F(GatewayTest, UploadLinksDropFilesIntoTheFolder) {
  ASSERT_TRUE(request(alice, pwd_set_req("Drop", "DropKey99")).ok());
  string url = link("upload", "~alice/Drop", "DropKey99");
  EXPECT_EQ(send_file(url, "x.txt", "x").status, 403);  // not opened for uploads
  ASSERT_TRUE(request(alice, custom_write_req("Drop", {{S(proto::UPLOAD_LINK_ATTR), "1"}})).ok());
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(send_file(url, "x.txt", "first").status, 201);
  Reply second = send_file(url, "x.txt", "second");
  EXPECT_EQ(second.status, 201);
  EXPECT_NE(second.body.find("x (1).txt"), string::npos) << second.body;
  Reply sneaky = send_file(url, "../../Other/evil.txt", "evil");
  EXPECT_EQ(sneaky.status, 201);
  EXPECT_TRUE(fs::exists(files_of("alice") / "Drop" / "evil.txt"));
  EXPECT_FALSE(fs::exists(files_of("alice") / "Other" / "evil.txt"));
  EXPECT_EQ(send_file(url, S(proto::UPLOAD_MARKER_NAME), "m").status, 400);
  EXPECT_EQ(send_file(link("upload", "~alice/Drop", "nope"), "y.txt", "y").status, 403);
  std::ifstream in(files_of("alice") / "Drop" / "x.txt");
  EXPECT_EQ(string(std::istreambuf_iterator<char>(in), {}), "first");
}

// The record is written under the album folder with its own link password. The answer must carry
// the same images and title.
TEST_F(GatewayTest, AlbumLinksAnswerTheRecordsImages) {
  nlohmann::json record = {{"accessPwd", "AlbumKey1234"}, {"id", "album-abc-xyz123"},
                           {"images", {{{"name", "p1.jpg"}}, {{"name", "p2.PNG"}}}}, {"title", "Trip"},
                           {"organizerName", "Alice Smith"}};
  ASSERT_TRUE(request(alice, mkdir_req("private/kelpo-albums")).ok());
  string path = "private/kelpo-albums/album-abc-xyz123.json";
  ASSERT_TRUE(request(alice, write_req(path, base64(record.dump()))).ok());
  ASSERT_TRUE(request(alice, pwd_set_req(path, "AlbumKey1234")).ok());
  Reply r = get(S(proto::GATEWAY_PATH) + "album/~alice/album-abc-xyz123/pwd/AlbumKey1234/");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["images"], record["images"]);
  EXPECT_EQ(j["title"], "Trip");
  // A key that differs in its last character is refused.
  EXPECT_EQ(get(S(proto::GATEWAY_PATH) + "album/~alice/album-abc-xyz123/pwd/AlbumKey1235/").status, 403);
  // The encoded parent steps sit in the album id piece and answer 404.
  EXPECT_EQ(get(S(proto::GATEWAY_PATH) + "album/~alice/..%2F..%2FShared/pwd/KeyShared1/").status, 404);
}

// The password is set on the file itself. Lookup works with and without a host after '@'.
TEST_F(GatewayTest, PublicLinksResolveByAccountPasswordAndName) {
  ASSERT_TRUE(request(alice, pwd_set_req("Shared/a b.txt", "PubPwd42")).ok());
  auto url = [](const string& address, const string& pwd, const string& name) {
    return S(proto::PUBLIC_LINK_SEP) + address + S(proto::PUBLIC_LINK_PATH) + pwd + "/" + name;
  };
  EXPECT_EQ(get(url("alice@127.0.0.1", "PubPwd42", "a%20b.txt")).body, "hello");
  EXPECT_EQ(get(url("alice", "PubPwd42", "a%20b.txt")).body, "hello");
  EXPECT_EQ(get(url("alice@127.0.0.1", "PubPwd43", "a%20b.txt")).status, 403);
  EXPECT_EQ(get(url("bob@127.0.0.1", "PubPwd42", "a%20b.txt")).status, 403);
  // No item named secret.txt has a link password, so the name does not match and the answer is
  // 403.
  EXPECT_EQ(get(url("alice@127.0.0.1", "PubPwd42", "secret.txt")).status, 403);
  // The host part is not checked: "alice@h" opens the Shared folder's listing page.
  Reply folder = get(url("alice@h", "KeyShared1", "Shared"));
  EXPECT_EQ(folder.status, 200);
  EXPECT_NE(folder.body.find("a b.txt"), string::npos);
}

// Turns the gateway off, so the probe and every link answer 404 even when a key is set.
class NoGatewayTest : public ServerFixture {
  void adjust(ServerOptions& opt) override { opt.gateway = false; }
};

TEST_F(NoGatewayTest, GatewayIsNotServed) {
  Reply r = get(S(proto::GATEWAY_PROBE_PATH));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.find(proto::GATEWAY_PROBE_MARK), string::npos);
  string alice = login("alice", "secret");
  ASSERT_TRUE(request(alice, mkdir_req("Shared")).ok());
  ASSERT_TRUE(request(alice, pwd_set_req("Shared", "KeyShared1")).ok());
  EXPECT_EQ(get(S(proto::GATEWAY_PATH) + "view/~alice/Shared/pwd/KeyShared1/").status, 404);
}

}  // namespace
}  // namespace tolma_server::test
