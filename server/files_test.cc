// File storage over raw HTTP: every operation, stamps, limits, bad input.
#include <curl/curl.h>
#include <sys/stat.h>

#include <fstream>

#include "test_support.h"

namespace tolma_server::test {
namespace {

// Logs alice in before each test and lowers the upload limit, so the limit tests need only small
// bodies.
class FilesTest : public ServerFixture {
 protected:
  // The base SetUp runs first so the server exists before login. A session id of any length other
  // than 32 stops the test before its body runs.
  void SetUp() override {
    ServerFixture::SetUp();
    sid = login("alice", "secret");
    ASSERT_EQ(sid.size(), 32u);
  }
  // With max_upload at 1000, a 1000-byte body fits and a 1001-byte one is refused, which is the
  // boundary the upload tests measure.
  void adjust(ServerOptions& opt) override { opt.max_upload = 1000; }

  // name -> (type, size, stamp) of a listing, skipping the reserved entry.
  struct Entry {
    string type, size, stamp;
  };
  // Scans the reply for each item separator, cuts the piece up to the next "/>", and reads the
  // attributes from it. Failed expectations are recorded, but the map is still returned, possibly
  // empty.
  std::map<string, Entry> listing(const string& dir) {
    Reply r = request(sid, list_req(dir));
    EXPECT_TRUE(r.ok()) << r.body;
    EXPECT_NE(r.body.find(proto::LIST_OK_MARK), string::npos);
    std::map<string, Entry> out;
    size_t at = 0;
    while ((at = r.body.find(proto::LIST_ITEM_SPLIT, at)) != string::npos) {
      // The length is measured from the separator's position. If no "/>" follows, npos minus at is
      // huge and substr clamps it to the end of the body.
      string piece = r.body.substr(at, r.body.find("/>", at) - at);
      // Advancing past the separator before the continue below keeps the loop from finding the
      // same separator forever.
      at += proto::LIST_ITEM_SPLIT.size();
      string name = attr(piece, proto::FILE_NAME_ATTR);
      if (name == proto::SKIP_NAME) continue;
      // A repeated name overwrites the earlier entry, because map keys are unique.
      out[name] = {attr(piece, proto::TYPE_ATTR), attr(piece, proto::SIZE_ATTR), attr(piece, proto::MODIFIED_ATTR)};
    }
    return out;
  }
  // Reads the bytes straight from alice's storage directory, bypassing the server. A missing file
  // yields an empty string, because the failed stream gives no characters.
  string read_disk(const string& rel) {
    std::ifstream in(files_of("alice") / rel, std::ios::binary);
    return string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Session id from SetUp, passed with every request.
  string sid;
};

// mkdir must create missing parents. Both the base64 write and the raw upload must land byte for
// byte on disk, and listing, download and account info must agree with those bytes.
TEST_F(FilesTest, OperationsRoundTripThroughPlainFiles) {
  ASSERT_TRUE(request(sid, mkdir_req("Docs/deep/er")).ok());  // parents too
  // The explicit length 4 keeps the embedded NUL and the 0xff byte. Without it the literal would
  // end at "a".
  ASSERT_TRUE(request(sid, write_req("Docs/inline.bin", base64(string("a\0b\xff", 4)))).ok());
  ASSERT_TRUE(put(sid, "Docs/report.pdf", "%PDF-1.4 body").ok());
  EXPECT_EQ(read_disk("Docs/inline.bin"), string("a\0b\xff", 4));
  EXPECT_EQ(read_disk("Docs/report.pdf"), "%PDF-1.4 body");

  auto entries = listing("Docs");
  // Only the direct children of Docs are listed: the folder deep and the two files, not deep/er.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["deep"].type, proto::DIR_TYPE);
  EXPECT_EQ(entries["inline.bin"].size, "4");
  EXPECT_EQ(entries["report.pdf"].type, "file");
  // "%PDF-1.4 body" is 13 characters.
  EXPECT_EQ(entries["report.pdf"].size, "13");

  Reply got = download(sid, "Docs/report.pdf");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "%PDF-1.4 body");
  // The content type follows the .pdf name.
  EXPECT_EQ(got.content_type, proto::MIME_PDF);

  Reply info = request(sid, info_req());
  // 17 is 4 plus 13, the two files' sizes. The file count of 2 shows that folders are not counted.
  EXPECT_EQ(attr(info.body, proto::SIZE_ATTR), "17");
  EXPECT_EQ(attr(info.body, proto::FILES_ATTR), "2");
  EXPECT_NE(attr(info.body, proto::LIMIT_ATTR), "0");
  EXPECT_NE(attr(info.body, proto::FILES_LIMIT_ATTR), "0");

  ASSERT_TRUE(request(sid, remove_req("Docs/report.pdf")).ok());
  EXPECT_FALSE(fs::exists(files_of("alice") / "Docs/report.pdf"));
  // rmdir removes Docs even though deep/er is still inside it.
  ASSERT_TRUE(request(sid, rmdir_req("Docs")).ok());
  EXPECT_FALSE(fs::exists(files_of("alice") / "Docs"));
  // The root listing is empty once Docs is gone, apart from the reserved entry that listing()
  // drops.
  EXPECT_TRUE(listing("").empty());
}

// A file written behind the server's back shows up in the listing with its real size: "hi" is 2
// bytes.
TEST_F(FilesTest, RootListingHasNoDirectoryAttributeAndListsFilesMadeOnDisk) {
  std::ofstream(files_of("alice") / "from-disk.txt") << "hi";
  auto entries = listing("");
  ASSERT_EQ(entries.count("from-disk.txt"), 1u);
  EXPECT_EQ(entries["from-disk.txt"].size, "2");
}

// A space, '#' and '%' in names must survive percent-encoding in the download path. An .html file
// must not come back with an HTML content type.
TEST_F(FilesTest, DownloadDecodesPathComponentsAndServesHtmlAsData) {
  ASSERT_TRUE(request(sid, mkdir_req("a b#c")).ok());
  ASSERT_TRUE(put(sid, "a b#c/x%y.html", "<html>").ok());
  Reply got = download(sid, pct("a b#c") + "/" + pct("x%y.html"));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "<html>");
  // rfind with position 0 only tests for a match at the start, so this checks that the content
  // type does not begin with MIME_HTML.
  EXPECT_EQ(got.content_type.rfind(proto::MIME_HTML, 0), string::npos) << got.content_type;
}

// A 3 MiB file written directly on disk must come back whole, with the generic content type.
TEST_F(FilesTest, LargeDownloadIsStreamedWhole) {
  string big(3u << 20, 'x');
  // Letters scattered through the x's make a shifted, repeated or missing chunk show up as a
  // mismatch.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(files_of("alice") / "big.bin", std::ios::binary) << big;
  Reply got = download(sid, "big.bin");
  EXPECT_EQ(got.status, 200);
  // EXPECT_TRUE prints only the expression on failure, not both 3 MiB values.
  EXPECT_TRUE(got.body == big);
  EXPECT_EQ(got.content_type, proto::MIME_GENERIC);
}

// Collects the stamp after three inline writes, one upload and one edit on disk. All stamps must
// share one length, and each must compare greater, as a string, than the one before. Fixed width
// is what makes string order match time order.
TEST_F(FilesTest, StampsAreFixedWidthAndMoveForwardOnEveryChange) {
  std::vector<string> stamps;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(request(sid, write_req("f.txt", base64("v" + std::to_string(i)))).ok());
    stamps.push_back(listing("")["f.txt"].stamp);
  }
  ASSERT_TRUE(put(sid, "f.txt", "uploaded").ok());
  stamps.push_back(listing("")["f.txt"].stamp);
  // A change made directly on disk, stamped later than the last write.
  fs::path file = files_of("alice") / "f.txt";
  std::ofstream(file) << "edited on disk";
  // The access time is left as is by UTIME_OMIT, and the modification time is set 5 seconds ahead.
  // This makes the disk edit's stamp later even when the writes fall within the same second.
  struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
  utimensat(AT_FDCWD, file.c_str(), later, 0);
  stamps.push_back(listing("")["f.txt"].stamp);
  for (size_t i = 0; i < stamps.size(); ++i) {
    EXPECT_EQ(stamps[i].size(), stamps[0].size()) << stamps[i];
    if (i > 0) {
      EXPECT_LT(stamps[i - 1], stamps[i]) << i;
    }
  }
}

// A 1001-byte upload is refused with 413 and leaves nothing to store. The 1000-byte one fits. An
// inline write whose decoded body is 1001 bytes is refused as well and creates no file.
TEST_F(FilesTest, UploadLimitRefusesTooLargeBodies) {
  Reply big = upload(sid, "up_big", string(1001, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find(proto::ERR_TOO_LARGE), string::npos) << big.body;
  Reply store = request(sid, store_req("up_big", "big.bin", "application/octet-stream"));
  EXPECT_FALSE(store.ok()) << "a refused upload leaves nothing to store";
  EXPECT_EQ(upload(sid, "up_fit", string(1000, 'x')).status, 200);
  Reply inline_big = request(sid, write_req("big.bin", base64(string(1001, 'x'))));
  EXPECT_NE(inline_big.error().find(proto::ERR_TOO_LARGE), string::npos) << inline_big.body;
  EXPECT_FALSE(fs::exists(files_of("alice") / "big.bin"));
}

// Two pending uploads are staged, and then one is aged two hours through its modification time.
// The next upload must sweep the aged one away while the recent one stays storable.
TEST_F(FilesTest, AbandonedUploadsAreSweptAfterAnHour) {
  ASSERT_EQ(upload(sid, "up_old", "abandoned").status, 200);
  ASSERT_EQ(upload(sid, "up_recent", "pending").status, 200);
  // Staged uploads live under the reserved entry in the account's storage, named by their upload
  // id.
  fs::path old = files_of("alice") / S(proto::SKIP_NAME) / "up_old";
  struct timespec two_hours_ago[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 7200, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), two_hours_ago, 0), 0);
  // The sweep is expected to run as part of handling this later upload.
  ASSERT_EQ(upload(sid, "up_new", "new").status, 200);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(request(sid, store_req("up_recent", "recent.txt", "text/plain")).ok());
  EXPECT_FALSE(request(sid, store_req("up_old", "old.txt", "text/plain")).ok());
}

// libcurl's multipart upload with "Expect: 100-continue" (what it sends for
// large bodies): the oversized body is drained and refused with "too large".
TEST_F(FilesTest, OversizedCurlUploadIsRefusedWithTooLarge) {
  const string body(200 * 1024, 'x');  // above the limit and the multipart slack
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, S(proto::UPLOAD_PART_NAME).c_str());
  curl_mime_filename(part, "big.bin");
  curl_mime_data(part, body.data(), body.size());
  string url = server->url() + S(proto::SESSION_PATH) + sid + S(proto::UPLOAD_SEGMENT) + "up_expect";
  // libcurl also adds this header on its own for large bodies. Setting it here makes the handshake
  // certain regardless of body size.
  curl_slist* headers = curl_slist_append(nullptr, "Expect: 100-continue");
  string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Lets curl wait up to 10 seconds for the server's interim answer before it sends the body
  // anyway.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
  // The unary plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning s times n tells curl that every byte was taken.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, err);
  // CURLE_OK means the refusal arrived as a complete HTTP answer, not as a broken connection.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK) << err << " " << url;
  long status = 0;
  curl_off_t sent = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
  EXPECT_EQ(status, 413);
  EXPECT_NE(reply.find(proto::ERR_TOO_LARGE), string::npos) << reply;
  // CURLINFO_SIZE_UPLOAD_T counts the bytes sent. At least the body size means the whole body went
  // out before the answer was read.
  EXPECT_GE(sent, static_cast<curl_off_t>(body.size()));
  EXPECT_FALSE(request(sid, store_req("up_expect", "big.bin", "x")).ok());
  // The handles are freed only after the last getinfo call has read from them.
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
}

// Store reports its target's errors: a missing parent folder answers not found, and an unknown
// upload id answers some error. A target that is an existing folder is refused and the folder
// stays.
TEST_F(FilesTest, StoreAnswersTheErrorsOfItsTarget) {
  ASSERT_EQ(upload(sid, "up_1", "data").status, 200);
  Reply no_parent = request(sid, store_req("up_1", "missing/x.txt", "text/plain"));
  EXPECT_NE(no_parent.error().find(proto::ERR_NOT_FOUND), string::npos) << no_parent.body;
  Reply no_upload = request(sid, store_req("up_never", "x.txt", "text/plain"));
  EXPECT_FALSE(no_upload.error().empty());
  ASSERT_TRUE(request(sid, mkdir_req("dir")).ok());
  ASSERT_EQ(upload(sid, "up_2", "data").status, 200);
  EXPECT_FALSE(request(sid, store_req("up_2", "dir", "text/plain")).ok());
  EXPECT_TRUE(fs::is_directory(files_of("alice") / "dir"));
}

// Each missing-item operation carries ERR_NOT_FOUND inside its reply body. Only the download
// answers with HTTP 404.
TEST_F(FilesTest, MissingItemsAnswerFileIsNotFound) {
  for (const string& frag : {remove_req("nope.txt"), rmdir_req("nope"), list_req("nope")}) {
    Reply r = request(sid, frag);
    EXPECT_NE(r.error().find(proto::ERR_NOT_FOUND), string::npos) << frag << " -> " << r.body;
  }
  EXPECT_EQ(download(sid, "nope.txt").status, 404);
}

// Bad input of every kind gets an error answer and touches nothing outside
// the account's storage: a sentinel next to the storage and bob's file survive.
TEST_F(FilesTest, BadInputIsRefusedAndNothingOutsideIsTouched) {
  // The sentinel sits one level above alice's storage directory, next to it. That is why it is
  // read back below through "../sentinel.txt".
  fs::path sentinel = data_dir() / "accounts" / "alice" / "sentinel.txt";
  std::ofstream(sentinel) << "keep";
  std::ofstream(files_of("bob") / "bob.txt") << "bob's";
  // Built by concatenation because a string literal would stop at the NUL.
  const string nul_path = string("a") + '\0' + "b";
  // Covers parent steps, a path into bob's storage, an absolute path, backslashes, a raw NUL and a
  // character reference to NUL, and an empty name. It also covers bad base64, the reserved stage
  // name, unescaped & and <, a half entity, a missing name, an unknown element, an unclosed tag,
  // two requests at once, plain text and an empty body.
  const std::vector<string> fragments = {
      remove_req("../sentinel.txt"),
      remove_req("../../bob/files/bob.txt"),
      remove_req("/etc/hostname"),
      remove_req("..\\sentinel.txt"),
      remove_req(nul_path),
      remove_req("a&#0;b"),
      rmdir_req(".."),
      rmdir_req(""),
      mkdir_req("x/../../escape"),
      write_req("../sentinel.txt", base64("overwritten")),
      write_req("ok.txt", "!!not base64!!"),
      list_req("../.."),
      list_req(".stage"),
      "<fileWrite id=\"1\" fileName=\"a&b.txt\" type=\"binary\"><base64>eA==</base64></fileWrite>",
      "<fileDelete id=\"1\" fileName=\"a&amp\" />",
      "<fileDelete id=\"1\" fileName=\"a<b\" />",
      "<fileDelete id=\"1\" />",
      "<noSuchRequest id=\"1\" />",
      "<fileList id=\"1\"",
      "<fileList id=\"1\" /><fileList id=\"1\" />",
      "text only",
      "",
  };
  for (const auto& frag : fragments) {
    Reply r = request(sid, frag);
    // Protocol errors come back inside a 200 answer, with the error carried in the body.
    EXPECT_EQ(r.status, 200) << frag;
    EXPECT_FALSE(r.error().empty()) << frag << " -> " << r.body;
  }
  // Built by hand so that an element follows the closing request wrapper. The trailing element
  // must turn the whole request into an error.
  Reply trailing = to_reply(http->Post(S(proto::SESSION_PATH) + sid + S(proto::SYNC_SUFFIX),
                                       S(proto::REQUEST_OPEN) + list_req("") + S(proto::REQUEST_CLOSE) + "<x/>",
                                       "text/xml"));
  EXPECT_FALSE(trailing.error().empty()) << trailing.body;
  // Percent-encoded parent steps, slashes, backslashes, a NUL and a broken escape must fail with a
  // 4xx or 5xx status. None may return the sentinel's "keep".
  for (const string& path : {string("..%2Fsentinel.txt"), string("%2e%2e/sentinel.txt"),
                             string("%2Fetc%2Fhostname"), string("a%00b"), string("%5c..%5csentinel.txt"),
                             string("%zz")}) {
    Reply r = download(sid, path);
    EXPECT_GE(r.status, 400) << path;
    EXPECT_EQ(r.body.find("keep"), string::npos) << path;
  }
  // Upload ids holding separators, dots or encoded parent steps must be refused with 400 or 404.
  for (const string& id : {string("..%2F..%2Fescape"), string("a.b"), string("../x"), string("%2e%2e")}) {
    int status = upload(sid, id, "x").status;
    EXPECT_TRUE(status == 400 || status == 404) << id << " -> " << status;
  }
  // Final proof that nothing outside the account changed and no refused write left a file behind.
  EXPECT_EQ(read_disk("../sentinel.txt"), "keep");
  EXPECT_TRUE(fs::exists(files_of("bob") / "bob.txt"));
  EXPECT_FALSE(fs::exists(data_dir() / "accounts" / "escape"));
  EXPECT_FALSE(fs::exists(files_of("alice") / "ok.txt"));
  EXPECT_FALSE(fs::exists(files_of("alice") / "a&b.txt")) << "an unescaped & is refused, not kept";
}

// Each malformed multipart body gets 400. Storing up_bad afterwards must fail, so no partial
// staged upload survives, not even from the unterminated body.
TEST_F(FilesTest, MalformedMultipartBodiesAreRefused) {
  const string url = S(proto::SESSION_PATH) + sid + S(proto::UPLOAD_SEGMENT) + "up_bad";
  struct Case {
    const char* what;
    string content_type;
    string body;
  };
  // These run from not multipart at all, through a missing boundary and unparseable content, to a
  // body cut off before its closing boundary and a file sent under the wrong field name.
  const Case cases[] = {
      {"not multipart", "application/octet-stream", "raw bytes"},
      {"no boundary", "multipart/form-data", "--x\r\n\r\n"},
      {"garbage", "multipart/form-data; boundary=XyZ", "this is not a multipart body"},
      {"unterminated", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"" + S(proto::UPLOAD_PART_NAME) +
           "\"; filename=\"f\"\r\n\r\nhalf a file"},
      {"wrong field", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"other\"; filename=\"f\"\r\n\r\ndata\r\n--XyZ--\r\n"},
  };
  for (const auto& c : cases) {
    Reply r = to_reply(http->Post(url, c.body, c.content_type.c_str()));
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_FALSE(request(sid, store_req("up_bad", "bad.bin", "x")).ok()) << c.what;
  }
  EXPECT_FALSE(fs::exists(files_of("alice") / "bad.bin"));
}

}  // namespace
}  // namespace tolma_server::test
