// Test support for tolma-server's own tests: a sandbox data directory, a
// server started in-process on an ephemeral port with two accounts, and the
// request fragments exactly as the client formats them, sent over raw HTTP.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "protocol_plain.h"
#include "server.h"

namespace tolma_server::test {

namespace fs = std::filesystem;
using std::string;

// Copies a string_view into a std::string, so proto constants can be joined with "+".
inline string S(std::string_view v) { return string(v); }

// The client's escaping of values placed into requests.
inline string esc(std::string_view s) {
  // Each character is handled once, so nothing is escaped twice: `a&"b` becomes `a&amp;&quot;b`.
  // The apostrophe is left as it is.
  string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

// The value of attribute `name` in a reply (first occurrence), as the client
// reads it; empty when absent.
inline string attr(const string& body, std::string_view name) {
  // The match is a plain substring search. An attribute whose name ends in `name`, such as
  // "xname=", also matches. The value runs to the next double quote and is returned still escaped.
  string pattern = S(name) + "=\"";
  auto at = body.find(pattern);
  if (at == string::npos) return {};
  auto start = at + pattern.size();
  auto end = body.find('"', start);
  return end == string::npos ? string() : body.substr(start, end - start);
}

struct Reply {
  // Status, body and Content-Type of one HTTP reply.
  int status = 0;  // 0: transport failure
  string body;
  string content_type;
  // Requires status 200, the OK mark, and no error-text attribute anywhere in the body.
  bool ok() const {
    return status == 200 && body.find(proto::REPLY_OK_MARK) != string::npos &&
           body.find(S(proto::ERROR_TEXT_ATTR) + "=") == string::npos;
  }
  // Empty when the body carries no error-text attribute.
  string error() const { return attr(body, proto::ERROR_TEXT_ATTR); }
};

// ---- request fragments, formatted as the client formats them ----
inline string dir_attr(const string& dir) { return dir.empty() ? "" : " directory=\"" + esc(dir) + "\""; }
// An empty directory leaves the attribute out, which lists the account's root.
inline string list_req(const string& dir) { return S(proto::LIST_ELEMENT) + " id=\"1\"" + dir_attr(dir) + " />"; }
inline string info_req() { return S(proto::INFO_HEAD) + S(proto::INFO_TAIL); }
inline string mkdir_req(const string& p) { return S(proto::MKDIR_HEAD) + esc(p) + S(proto::PATH_TAIL); }
inline string rmdir_req(const string& p) { return S(proto::RMDIR_HEAD) + esc(p) + S(proto::PATH_TAIL); }
inline string remove_req(const string& p) { return S(proto::REMOVE_HEAD) + esc(p) + S(proto::PATH_TAIL); }
// The base64 text is inserted unescaped, since its alphabet holds none of the characters esc
// changes.
inline string write_req(const string& p, const string& b64) {
  return S(proto::WRITE_ELEMENT) + " id=\"1\" fileName=\"" + esc(p) + "\" type=\"binary\"><base64>" + b64 +
         "</base64></fileWrite>";
}
// The upload id goes in unescaped, so it must contain only characters that need no escaping.
inline string store_req(const string& upload_id, const string& p, const string& mime) {
  return S(proto::STORE_ELEMENT) + " id=\"1\" " + S(proto::UPLOAD_ID_ATTR) + "=\"" + upload_id + "\" " +
         S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\" " + S(proto::MIME_ATTR) + "=\"" + esc(mime) + "\" " +
         S(proto::STORE_FLAG_ATTR) + "=\"yes\" />";
}
inline string subs_req() { return S(proto::SUBS_REQUEST); }
inline string subscribe_req(const string& p) {
  return S(proto::SUBSCRIBE_HEAD) + "<" + S(proto::SUBSCRIBE_ITEM) + " " + S(proto::FILE_NAME_ATTR) + "=\"" +
         esc(p) + "\" " + S(proto::ACTION_ATTR) + "=\"add\" /></" + S(proto::SUBSCRIBE_CLOSE) + ">";
}
// An empty selector leaves the attribute out. The custom-attribute test uses this for its default
// read.
inline string attr_read_req(const string& p, std::string_view selector) {
  string sel = selector.empty() ? "" : " " + S(proto::ATTR_SELECT) + "=\"" + S(selector) + "\"";
  return S(proto::GET_ATTRS_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\"" + sel + " />";
}
// An empty `entries` gives a write with no items, which the sharing test uses to clear a list.
inline string acl_write_req(const string& p, const std::vector<std::pair<string, string>>& entries) {
  string items;
  for (const auto& [k, v] : entries)
    items += S(proto::ACL_ITEM_OPEN) + " key=\"" + esc(k) + "\">" + esc(v) + S(proto::ACL_ITEM_CLOSE);
  return S(proto::ATTR_WRITE_HEAD) + esc(p) + S(proto::ACL_WRITE_MID) + items + S(proto::ACL_WRITE_TAIL);
}
inline string pwd_set_req(const string& p, const string& pwd) {
  return S(proto::SET_ATTRS_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\" " +
         S(proto::ATTR_SELECT) + "=\"" + S(proto::ACCESS_PWD_SELECTOR) + "\">" + S(proto::PWD_VALUE_OPEN) +
         esc(pwd) + S(proto::PWD_VALUE_CLOSE);
}
inline string pwd_clear_req(const string& p) { return S(proto::ATTR_WRITE_HEAD) + esc(p) + S(proto::PWD_CLEAR_TAIL); }
inline string custom_write_req(const string& p, const std::vector<std::pair<string, string>>& attrs) {
  string out = S(proto::SET_ATTRS_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\">" +
               S(proto::CUSTOM_ATTRS_OPEN);
  // Names are inserted raw and values escaped. An empty value gives an opening and closing pair,
  // such as "<n></n>".
  for (const auto& [n, v] : attrs) out += "<" + n + ">" + esc(v) + "</" + n + ">";
  return out + S(proto::CUSTOM_ATTRS_TAIL);
}
inline string lock_test_req(const string& p) {
  return S(proto::LOCK_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\" " +
         S(proto::ACTION_ATTR) + "=\"testLock\" />";
}
inline string lock_acquire_req(const string& p, const string& expires, const string& owner) {
  return S(proto::LOCK_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\" " +
         S(proto::ACTION_ATTR) + "=\"lock\" " + S(proto::LOCK_SCOPE_ATTR) + "=\"exclusive\" " +
         S(proto::TYPE_ATTR) + "=\"write\" " + S(proto::EXPIRES_ATTR) + "=\"" + esc(expires) + "\"><owner>" +
         esc(owner) + "</owner></fileLock>";
}
inline string lock_refresh_req(const string& p, const string& token, const string& expires) {
  return S(proto::LOCK_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\" " +
         S(proto::ACTION_ATTR) + "=\"lock\" " + S(proto::TOKEN_ATTR) + "=\"" + esc(token) + "\" " +
         S(proto::EXPIRES_ATTR) + "=\"" + esc(expires) + "\" />";
}
inline string lock_release_req(const string& p, const string& token) {
  return S(proto::LOCK_ELEMENT) + " id=\"1\" " + S(proto::FILE_NAME_ATTR) + "=\"" + esc(p) + "\" " +
         S(proto::ACTION_ATTR) + "=\"unlock\" " + S(proto::TOKEN_ATTR) + "=\"" + esc(token) + "\" />";
}
inline string notify_req(const string& sender_name, const string& me, const string& item, const string& to,
                         const string& share_path) {
  // Values are escaped once into `html`, and `html` is then inserted without further escaping, so
  // a path with '&' appears as "&amp;".
  string html = esc(me) + " has granted you access to their file(s).<br><br>To view <b>" + esc(share_path) +
                "</b> click on the Subscribe button above.";
  string invite = S(proto::INVITE_PART_1) + esc(item) + S(proto::INVITE_PART_2) + esc(item) +
                  S(proto::INVITE_PART_3) + esc(share_path) + S(proto::INVITE_PART_4);
  return S(proto::NOTICE_PART_1) + esc(sender_name) + S(proto::NOTICE_PART_2) + esc(me) + S(proto::NOTICE_PART_3) +
         esc(item) + S(proto::NOTICE_PART_4) + esc(to) + S(proto::NOTICE_PART_5) + html + S(proto::NOTICE_PART_6) +
         invite + S(proto::NOTICE_PART_7);
}
inline string folder_open_req(const string& mailbox, const string& folder) {
  return S(proto::FOLDER_OPEN_ELEMENT) + " " + S(proto::MAILBOX_ATTR) + "=\"" + esc(mailbox) + "\" " +
         S(proto::FOLDER_ATTR) + "=\"" + esc(folder) + "\" " + S(proto::SORT_ATTR) + "=\"DATE\" id=\"fo_1\">" +
         S(proto::FOLDER_OPEN_TAIL);
}
inline string folder_sync_req(const string& folder) {
  // The element name and the limit of 500 are written literally here, not taken from proto.
  return "<folderSync folder=\"" + esc(folder) + "\" limit=\"500\" id=\"isync_1\" />";
}
inline string message_read_req(const string& folder, const string& uid) {
  return S(proto::MESSAGE_READ_ELEMENT) + " " + S(proto::FOLDER_ATTR) + "=\"" + esc(folder) + "\" " +
         S(proto::UID_ATTR) + "=\"" + esc(uid) + "\" " + S(proto::READ_LIMIT_ATTR) + "=\"1000000\" id=\"fread_1\" />";
}
inline string mark_read_req(const string& folder, const string& uid) {
  return S(proto::MARK_ELEMENT) + " " + S(proto::FOLDER_ATTR) + "=\"" + esc(folder) + "\" " + S(proto::UID_ATTR) +
         "=\"" + esc(uid) + "\" " + S(proto::FLAGS_ATTR) + "=\"read\" id=\"mm_1\" />";
}
// The helper request: compact JSON, members in byte order, escaped, wrapped.
inline string helper_req(const string& session_id) {
  // The session id is placed into the JSON unescaped. esc then escapes the whole JSON, so its
  // quotes travel as "&quot;".
  string json = "{\"" + S(proto::HELPER_COMMAND_KEY) + "\":\"" + S(proto::HELPER_COMMAND) + "\",\"" +
                S(proto::HELPER_SESSION_KEY) + "\":\"" + session_id + "\"}";
  return S(proto::HELPER_HEAD) + esc(json) + S(proto::HELPER_TAIL);
}
// Counts the occurrences of `needle` in `hay`.
inline std::size_t count_of(const string& hay, std::string_view needle) {
  // Counts matches that do not overlap, since each search resumes after the previous match: "aa"
  // occurs once in "aaa".
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// "%Y%m%dT%H%M%S" of a wall time, in UTC with "Z" or in local time.
inline string expiry_text(std::chrono::system_clock::time_point t, bool utc) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (utc) gmtime_r(&secs, &tm); else localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  // Only the UTC form carries the zone suffix. The local form has none.
  return string(buf) + (utc ? "Z" : "");
}

// Percent-encoding of every byte outside the unreserved set, as the client
// encodes login fields and download path components.
inline string pct(std::string_view in) {
  // Hex digits are uppercase, and '/' is encoded as well: "a b/" becomes "a%20b%2F". A path is
  // therefore encoded one component at a time.
  static const char* hex = "0123456789ABCDEF";
  string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The standard alphabet with '=' padding. Full triples go through the loop, and one or two bytes
// left over get padding: "ab" gives 0x616200, whose groups 24, 22 and 8 produce "YWI=".
inline string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += k[v >> 18]; out += k[(v >> 12) & 63]; out += k[(v >> 6) & 63]; out += k[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += k[v >> 18]; out += k[(v >> 12) & 63]; out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += k[v >> 18]; out += k[(v >> 12) & 63]; out += k[(v >> 6) & 63]; out += '=';
  }
  return out;
}

// Skips every character outside the alphabet, including '=' and whitespace. Each byte is emitted
// once eight bits have gathered, so "YWI=" gives 18 bits, that is two bytes "ab" with 2 bits
// dropped.
inline string unbase64(std::string_view in) {
  string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // NUL is excluded explicitly, because strchr would match the alphabet's terminator.
    const char* at = c ? std::strchr(k, c) : nullptr;
    if (!at) continue;  // padding
    buffer = (buffer << 6) | static_cast<unsigned>(at - k);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// A sandbox directory removed at the end of the test.
struct TempDir {
  fs::path path;
  // mkdtemp replaces the "XXXXXX" in the buffer and creates the directory. That is why the
  // template is a mutable string.
  TempDir() {
    string tmpl = (fs::temp_directory_path() / "tolma-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // Removes everything recursively and ignores errors, so a failed cleanup never fails a test.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The bearer token admin() sends by default, set as the server's admin token in start().
inline constexpr const char* kAdminToken = "test-admin-token";

// A running server on a sandbox data directory (DIR/data), accounts alice
// (password "secret", real name "Alice Smith") and bob ("hunter2"), the admin
// token above and a fake clock the test moves.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // A hook for derived fixtures. It runs after the defaults are set, so its changes win over them.
  virtual void adjust(ServerOptions&) {}

  // Starts a server on the fixture's data directory and points the shared client at its URL. If
  // the start fails, the assertion returns from start() and no client is made.
  void start() {
    ServerOptions opt;
    opt.data_dir = data_dir();
    opt.users = {{"alice", "secret", "Alice Smith"}, {"bob", "hunter2", ""}};
    opt.admin_token = kAdminToken;
    opt.clock = clock;
    adjust(opt);
    server = std::make_unique<TolmaServer>(std::move(opt));
    auto port = server->start();
    ASSERT_TRUE(port) << port.error();
    http = std::make_unique<httplib::Client>(server->url());
    http->set_read_timeout(30);
  }
  // The client is dropped before the server. The new server reuses the same data directory, so
  // stored data survives the restart.
  void restart() {
    http.reset();
    server.reset();
    start();
  }

  fs::path data_dir() const { return dir.path / "data"; }
  fs::path files_of(const string& account) const { return data_dir() / "accounts" / account / "files"; }

  // A transport failure gives status 0 and an empty body.
  static Reply to_reply(const httplib::Result& r) {
    if (!r) return {};
    return {r->status, r->body, r->get_header_value("Content-Type")};
  }
  Reply login_form(const string& body) {
    return to_reply(http->Post(S(proto::LOGIN_PATH), body, S(proto::LOGIN_BODY_TYPE).c_str()));
  }
  // Both fields are percent-encoded, as the client encodes them.
  Reply login_raw(const string& user, const string& password) {
    return login_form(S(proto::LOGIN_FORM_HEAD) + pct(user) +
                      S(proto::LOGIN_FORM_MID) + pct(password) +
                      S(proto::LOGIN_FORM_TAIL));
  }
  // Returns an empty string when the login reply carries no session attribute.
  string login(const string& user, const string& password) {
    return attr(login_raw(user, password).body, proto::SESSION_ATTR);
  }
  Reply request(const string& sid, const string& fragment) {
    // Wraps the fragment in the request envelope and posts it to the session's sync path.
    return to_reply(http->Post(S(proto::SESSION_PATH) + sid + S(proto::SYNC_SUFFIX),
                               S(proto::REQUEST_OPEN) + fragment + S(proto::REQUEST_CLOSE),
                               S(proto::REQUEST_BODY_TYPE).c_str()));
  }
  // The logout exchange: its fixed body posted in the session.
  Reply logout(const string& sid) {
    return to_reply(http->Post(S(proto::SESSION_PATH) + sid + S(proto::SYNC_SUFFIX), S(proto::LOGOUT_BODY),
                               S(proto::REQUEST_BODY_TYPE).c_str()));
  }
  Reply upload(const string& sid, const string& upload_id, const string& bytes, const string& filename = "f") {
    // One multipart part, carrying the bytes under the upload part name.
    httplib::MultipartFormDataItems items = {{S(proto::UPLOAD_PART_NAME), bytes, filename, "application/octet-stream"}};
    return to_reply(http->Post(S(proto::SESSION_PATH) + sid + S(proto::UPLOAD_SEGMENT) + upload_id, items));
  }
  // Upload then store, as the client does.
  Reply put(const string& sid, const string& path, const string& bytes) {
    // The counter is static and shared by every test in the process, so upload ids never repeat
    // within a run.
    static int counter = 0;
    string id = "up_" + std::to_string(++counter);
    Reply up = upload(sid, id, bytes);
    // A failed upload returns its own reply, and the store request is not sent.
    if (up.status != 200) return up;
    return request(sid, store_req(id, path, "application/octet-stream"));
  }
  Reply download(const string& sid, const string& encoded_path) {
    // `encoded_path` is appended as given, so callers must encode it themselves.
    return to_reply(http->Get(S(proto::SESSION_PATH) + sid + S(proto::DOWNLOAD_SEGMENT) + encoded_path + "?_=1"));
  }
  // One long poll, as the client sends it.
  Reply poll(const string& sid, std::uint64_t ack, unsigned max_wait) {
    // Uses its own client, so a long poll never holds the shared one. The read timeout exceeds
    // max_wait by 20 seconds, and the counter makes each URL distinct.
    static std::atomic<int> random{0};
    httplib::Client c(server->url());
    c.set_read_timeout(max_wait + 20);
    return to_reply(c.Get(S(proto::SESSION_PATH) + sid + "/?ackSeq=" + std::to_string(ack) +
                          "&maxWait=" + std::to_string(max_wait) + "&random=" + std::to_string(++random)));
  }
  Reply get(const string& path) {
    // A fresh client with no session, for plain paths.
    httplib::Client c(server->url());
    return to_reply(c.Get(path));
  }
  Reply hub_post(std::string_view endpoint, const string& json) {
    httplib::Client c(server->url());
    return to_reply(c.Post(S(proto::HUB_PATH) + S(endpoint), json, S(proto::MIME_JSON).c_str()));
  }
  Reply admin(const string& endpoint, const string& json, const string& token = kAdminToken) {
    // Pass another token to test how the server refuses a wrong one.
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    return to_reply(http->Post("/_admin/" + endpoint, h, json, "application/json"));
  }

  // Declared before server and http, so it is destroyed after them and the data directory is
  // removed only once the server has stopped.
  TempDir dir;
  // Handed to the server through its options, so tests move the server's time by moving this
  // clock.
  std::shared_ptr<pelm::FakeClock> clock = std::make_shared<pelm::FakeClock>();
  std::unique_ptr<TolmaServer> server;
  std::unique_ptr<httplib::Client> http;
};

}  // namespace tolma_server::test
