/*
 * Implements the HTTP-independent protocol core. The constructor prepares the data directory,
 * writes the configured users into the metadata store and gives every stored account its storage.
 * A session request is checked against the session table first, then parsed strictly as one XML
 * envelope holding one element, and passed to a member handler picked by element name from a
 * static table. Handlers share the path, rights, existence and lock checks defined here. The test
 * controls (grant, subscribe, kill, deliver_mail, state) work on the same store, storage and
 * session table, so their effects are seen by later requests at once.
 */
#include "service.h"

#include <ctime>
#include <map>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/log.h"
#include "protocol_plain.h"
#include "xml_reply.h"

namespace fs = std::filesystem;

namespace tolma_server {
namespace {

// A null clock in the options means the real clock; tests pass their own to control time and
// session idling.
std::shared_ptr<pelm::Clock> clock_or_real(const std::shared_ptr<pelm::Clock>& c) {
  return c ? c : pelm::real_clock();
}

// Runs inside the member initialiser list, so "accounts" exists before the storage is built on the
// directory; the overload without an error_code throws when the directory cannot be created.
fs::path prepared_data_dir(const fs::path& dir) {
  fs::create_directories(dir / "accounts");
  return dir;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte.
std::map<std::string, std::string> parse_form(std::string_view body) {
  // Example: "a=b+c&flag&a=z" gives a -> "b c" and flag -> ""; the second "a" is ignored. Keys are
  // taken as written and are not decoded.
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // Cuts the pair off the front; without a further '&' the rest becomes empty and the loop ends
    // after this pair.
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // Runs before percent decoding, so an encoded "%2B" still decodes to a literal '+'.
    for (char& c : value)
      if (c == '+') c = ' ';
    auto decoded = percent_decode(value);
    // A pair whose value fails to decode is dropped, not refused. emplace keeps the first value
    // when a key repeats.
    if (decoded) out.emplace(std::move(key), std::move(*decoded));
  }
  return out;
}

// pugixml keeps an "&" that starts no reference as a plain character; a
// strict reading refuses it, so that a client that forgot to escape a value
// fails here instead of storing a different name. CDATA sections are skipped.
bool has_bare_ampersand(std::string_view body) {
  // Scans the raw text before pugixml sees it, because the parser would accept what this refuses.
  static constexpr std::string_view kCdataOpen = "<![CDATA[";
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, kCdataOpen.size(), kCdataOpen) == 0) {
      auto end = body.find("]]>", i);
      if (end == std::string_view::npos) return false;  // the parser reports it
      // Lands on the '>' of "]]>"; the loop's ++i then resumes after the CDATA section.
      i = end + 2;
      continue;
    }
    if (body[i] != '&') continue;
    auto semi = body.find(';', i);
    // No ';' at all, or more than 10 characters from '&' to ';', counts as bare. Example: "Tom &
    // Jerry;" has its ';' 8 characters on, so the reference " Jerry" is judged below and refused.
    if (semi == std::string_view::npos || semi - i > 10) return true;
    std::string_view ref = body.substr(i + 1, semi - i - 1);
    if (ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos") continue;
    // Only a lowercase "#x" marks hex. "&#X41;" leaves "X41" as decimal digits and is refused.
    bool hex = ref.starts_with("#x");
    std::string_view digits = ref.substr(hex ? 2 : 1);
    // Anything other than the five predefined entities must be numeric: "&nbsp;" and "&#;" are
    // both refused.
    if (!ref.starts_with('#') || digits.empty()) return true;
    for (char c : digits)
      if (!(std::isdigit(static_cast<unsigned char>(c)) || (hex && std::isxdigit(static_cast<unsigned char>(c)))))
        return true;
  }
  return false;
}

}  // namespace

// The shared "not found" text, so handlers and tests compare the same string.
std::string not_found_text(std::string_view display) {
  return std::string(proto::ERR_NOT_FOUND) + ": " + std::string(display);
}

std::string missing_right_text(std::string_view letters, std::string_view display) {
  // The letter "a" gets the admin-right prefix and every other letter the access-right prefix.
  // Example: ("w", "~bob/x") gives the access prefix followed by " 'w' is missing on ~bob/x".
  std::string prefix(letters == "a" ? proto::ERR_ADMIN_RIGHT : proto::ERR_ACCESS_RIGHT);
  return prefix + " '" + std::string(letters) + "' is missing on " + std::string(display);
}

std::string content_type_for(std::string_view path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {"gz", proto::MIME_GZ},     {"gzip", proto::MIME_GZ},   {"7z", proto::MIME_7Z},
      {"js", proto::MIME_JS},     {"pdf", proto::MIME_PDF},   {"doc", proto::MIME_DOC},
      {"dot", proto::MIME_DOC},   {"xls", proto::MIME_XLS},   {"xlt", proto::MIME_XLS},
      {"ppt", proto::MIME_PPT},   {"zip", proto::MIME_ZIP},   {"tar", proto::MIME_TAR},
      {"rar", proto::MIME_RAR},   {"jpg", proto::MIME_JPEG},  {"jpeg", proto::MIME_JPEG},
      {"png", proto::MIME_PNG},   {"gif", proto::MIME_GIF},   {"bmp", proto::MIME_BMP},
      {"svg", proto::MIME_SVG},   {"ico", proto::MIME_ICO},   {"tif", proto::MIME_TIFF},
      {"tiff", proto::MIME_TIFF}, {"webp", proto::MIME_WEBP}, {"mp3", proto::MIME_MP3},
      {"wav", proto::MIME_WAV},   {"mp4", proto::MIME_MP4},   {"avi", proto::MIME_AVI},
      {"mov", proto::MIME_MOV},   {"mkv", proto::MIME_MKV},   {"txt", proto::MIME_TEXT},
      {"log", proto::MIME_TEXT},  {"csv", proto::MIME_TEXT},  {"css", proto::MIME_CSS},
      {"xml", proto::MIME_XML},   {"eml", proto::MIME_EML},   {"json", proto::MIME_JSON},
      {"docx", proto::MIME_DOCX}, {"xlsx", proto::MIME_XLSX}, {"pptx", proto::MIME_PPTX},
  };
  // Stored HTML files are served as plain data: a client must never mistake a
  // stored file for a page of the server.
  auto slash = path.rfind('/');
  // Only the last path segment is searched for a dot, so a dot in a directory name such as
  // "v1.2/README" does not give an extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(proto::MIME_GENERIC);
  std::string ext(name.substr(dot + 1));
  // Lowercased, so "Report.PDF" finds "pdf". An extension missing from the table, "html" among
  // them, falls back to the generic type.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = kTypes.find(ext);
  return std::string(it == kTypes.end() ? proto::MIME_GENERIC : it->second);
}

std::optional<std::int64_t> parse_expiry(std::string_view text) {
  // A trailing 'Z' selects UTC and is stripped. What remains must be exactly 15 characters with
  // 'T' at index 8: eight date digits, 'T', six time digits.
  bool utc = !text.empty() && text.back() == 'Z';
  if (utc) text.remove_suffix(1);
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  // Reads len decimal digits starting at pos; any non-digit fails the whole parse.
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  std::tm tm{};
  if (!num(0, 4, &tm.tm_year) || !num(4, 2, &tm.tm_mon) || !num(6, 2, &tm.tm_mday) ||
      !num(9, 2, &tm.tm_hour) || !num(11, 2, &tm.tm_min) || !num(13, 2, &tm.tm_sec))
    return std::nullopt;
  // Ranges are checked per field only; a day of 31 is accepted for every month. Seconds may reach
  // 60 to allow a leap second.
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Lets mktime decide whether daylight saving applies to a local time.
  tm.tm_isdst = -1;
  std::time_t t = utc ? timegm(&tm) : mktime(&tm);
  // Both conversions return -1 on failure, so that value is refused.
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

// Initialisers run in declaration order: options_ is moved in before clock_ and the data directory
// are read from it, and clock_ is set before the session table receives it.
Service::Service(ServerOptions options)
    : options_(std::move(options)),
      clock_(clock_or_real(options_.clock)),
      storage_(prepared_data_dir(options_.data_dir)),
      meta_(options_.data_dir / "tolma.sqlite"),
      sessions_(clock_, options_.session_idle) {
  // Configured users are written into the metadata on every construction, so each start applies
  // the options' names, passwords and real names.
  for (const auto& u : options_.users) {
    meta_.upsert_account(u.name, u.password, u.real_name);
  }
  // Loops over every account in the metadata, including ones stored by earlier runs, not only the
  // configured users.
  for (const auto& a : meta_.accounts()) {
    storage_.ensure_account(a.name);
    // Uploads that never reached a store request are dropped at start.
    std::error_code ec;
    // The error_code overload keeps a missing staging directory from throwing.
    fs::remove_all(storage_.files_dir(a.name) / std::string(proto::SKIP_NAME), ec);
  }
}

// A form lacking either field is an HTTP 400. An unknown user or a wrong password is HTTP 200
// carrying a protocol error code, so clients read those failures from the body.
Answer Service::login(std::string_view form_body) {
  auto form = parse_form(form_body);
  auto name = form.find("accountName");
  auto password = form.find("password");
  if (name == form.end() || password == form.end())
    return {400, error_reply("1", "login form lacks accountName or password")};
  auto account = meta_.account(name->second);
  if (!account)
    return {200, error_reply("1", std::string(proto::ERR_UNKNOWN_USER) + " " + name->second,
                             proto::ERR_CODE_UNKNOWN_USER)};
  if (!meta_.check_password(name->second, password->second))
    return {200, error_reply("1", proto::ERR_BAD_PASSWORD, proto::ERR_CODE_BAD_PASSWORD)};
  // The session is opened for the name the metadata returned, and the reply gives that same name
  // as the canonical name.
  std::string id = sessions_.open(account->name);
  pelm::log::get("tolma_server")->info("login of {}", account->name);
  std::string attrs = xml_attr(proto::SESSION_ATTR, id) +
                      xml_attr(proto::CANONICAL_NAME_ATTR, account->name) +
                      xml_attr(proto::REAL_NAME_ATTR, account->real_name);
  return {200, ok_reply("login", "1", attrs)};
}

std::optional<SessionInfo> Service::live_session(const std::string& session_id) {
  SessionInfo info;
  // Only a live session counts; ended and unknown ids both yield nothing here, unlike request(),
  // which tells them apart.
  if (sessions_.touch(session_id, &info) != SessionTable::Lookup::Live) return std::nullopt;
  return info;
}

Service::Handler Service::handler_for(std::string_view element) {
  // Built once on first use. Most keys are element names taken from protocol constants; the logout
  // key is what follows the request opener in the logout body, so it matches the reply on_logout
  // sends.
  static const std::map<std::string_view, Handler> kHandlers = {
      {element_of(proto::LIST_ELEMENT), &Service::on_list},
      {element_of(proto::INFO_HEAD), &Service::on_dir_info},
      {element_of(proto::MKDIR_HEAD), &Service::on_mkdir},
      {element_of(proto::RMDIR_HEAD), &Service::on_rmdir},
      {element_of(proto::REMOVE_HEAD), &Service::on_remove},
      {element_of(proto::WRITE_ELEMENT), &Service::on_write},
      {element_of(proto::STORE_ELEMENT), &Service::on_store},
      {element_of(proto::SUBS_REQUEST), &Service::on_sub_list},
      {element_of(proto::SUBSCRIBE_HEAD), &Service::on_sub_update},
      {element_of(proto::GET_ATTRS_ELEMENT), &Service::on_attr_read},
      {element_of(proto::SET_ATTRS_ELEMENT), &Service::on_attr_write},
      {element_of(proto::NOTICE_PART_1), &Service::on_share_notify},
      {element_of(proto::LOCK_ELEMENT), &Service::on_lock},
      {element_of(proto::LOGOUT_BODY.substr(proto::REQUEST_OPEN.size())), &Service::on_logout},
      {element_of(proto::FOLDER_OPEN_ELEMENT), &Service::on_folder_open},
      {"folderSync", &Service::on_folder_sync},
      {element_of(proto::MESSAGE_READ_ELEMENT), &Service::on_folder_read},
      {element_of(proto::MARK_ELEMENT), &Service::on_folder_flags},
      {element_of(proto::MAILBOX_EVENTS_REQUEST), &Service::on_mailbox_events},
      {element_of(proto::HELPER_HEAD), &Service::on_task_start},
      {element_of(proto::SESSION_DATA_REQUEST), &Service::on_session_data},
  };
  auto it = kHandlers.find(element);
  return it == kHandlers.end() ? nullptr : it->second;
}

Answer Service::request(const std::string& session_id, std::string_view body) {
  SessionInfo info;
  // The session is checked before the body is looked at, so a dead session gets its dead mark even
  // for a malformed body. Ended and unknown sessions get different marks.
  switch (sessions_.touch(session_id, &info)) {
    case SessionTable::Lookup::Live: break;
    case SessionTable::Lookup::Ended:
      return {200, std::string(proto::REQUEST_OPEN) + std::string(proto::DEAD_MARK_2) +
                       std::string(proto::REQUEST_CLOSE)};
    case SessionTable::Lookup::Unknown:
      return {200, std::string(proto::REQUEST_OPEN) + std::string(proto::DEAD_MARK_1) +
                       std::string(proto::REQUEST_CLOSE)};
  }
  if (has_bare_ampersand(body)) return {200, error_reply("1", "malformed request: unescaped '&'")};
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return {200, error_reply("1", std::string("malformed request: ") + parsed.description())};
  // Exactly one top-level element: nothing may follow the envelope.
  for (pugi::xml_node top : doc.children())
    if (top.type() == pugi::node_element && top != doc.document_element())
      return {200, error_reply("1", "text after the request envelope")};
  pugi::xml_node root = doc.document_element();
  // The envelope's element name is REQUEST_OPEN without its first and last characters, e.g. "<x>"
  // gives "x".
  std::string open_name(proto::REQUEST_OPEN.substr(1, proto::REQUEST_OPEN.size() - 2));
  if (open_name != root.name()) return {200, error_reply("1", "request is not wrapped in <" + open_name + ">")};
  int elements = 0;
  pugi::xml_node req;
  // Counts element children. Whitespace-only text is allowed between them, while any other text
  // refuses the request.
  for (pugi::xml_node child : root.children()) {
    if (child.type() == pugi::node_element) {
      ++elements;
      req = child;
    } else if (child.type() == pugi::node_pcdata && std::string_view(child.value()).find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return {200, error_reply("1", "stray text in request")};
    }
  }
  if (elements != 1) return {200, error_reply("1", "a request holds exactly one element")};
  // A request without an id attribute is answered with id "1".
  Ctx ctx{info, req.attribute("id").as_string("1")};
  Handler h = handler_for(req.name());
  if (!h) return {200, error_reply(ctx.id, std::string("unknown request element <") + req.name() + ">")};
  try {
    // Any handler exception is turned into an error reply with HTTP 200 and logged below, so one
    // failing request never ends the exchange.
    Answer answer = (this->*h)(ctx, req);
    // Refusals are logged so a developer pointing a client here sees why.
    if (answer.body.starts_with(std::string(proto::REQUEST_OPEN) + "<error"))
      pelm::log::get("tolma_server")->info("<{}> of {} refused: {}", req.name(), ctx.account(), answer.body);
    return answer;
  } catch (const std::exception& e) {
    pelm::log::get("tolma_server")->error("request <{}> failed: {}", req.name(), e.what());
    return {200, error_reply(ctx.id, std::string("internal error: ") + e.what())};
  }
}

Answer Service::on_logout(const Ctx& ctx, const pugi::xml_node&) {
  // Closing the session alone would leave its parked polls, hub registration and folder views
  // behind; session_ended removes them.
  sessions_.close(ctx.session.id);
  session_ended(ctx.session.id);
  return {200, ok_reply(element_of(proto::LOGOUT_BODY.substr(proto::REQUEST_OPEN.size())), ctx.id, "")};
}

bool Service::owner_exists(const std::string& owner) { return meta_.account(owner).has_value(); }

std::string Service::rights_of(const std::string& account, const StoragePath& p) {
  // The owner always has every letter. For other accounts the access-list entry with the longest
  // path that passes is_same_or_below for the item wins, even when its rights are empty. Example:
  // "docs" -> "lr" and "docs/x" -> "" give "" on "docs/x/y". With no entry the result is "".
  if (account == p.owner) return std::string(kAllRights);
  std::string best_path;
  std::optional<std::string> best;
  for (auto& [path, rights] : meta_.acl_entries_for(p.owner, account)) {
    if (!is_same_or_below(p.rel, path)) continue;
    // Strict '>' keeps the first of two entries with paths of equal length.
    if (!best || path.size() > best_path.size()) {
      best_path = path;
      best = rights;
    }
  }
  return best.value_or("");
}

std::expected<StoragePath, std::string> Service::path_attr(const Ctx& ctx, const pugi::xml_node& n,
                                                           std::string_view attr) {
  pugi::xml_attribute a = n.attribute(std::string(attr).c_str());
  if (!a) return std::unexpected("missing attribute " + std::string(attr));
  std::string_view raw(a.value());
  auto p = parse_storage_path(raw, ctx.account());
  if (!p) return std::unexpected(p.error() + ": " + std::string(raw));
  // A tilde path naming a nonexistent owner is reported as not found rather than as a rights
  // error.
  if (p->tilde && !owner_exists(p->owner)) return std::unexpected(not_found_text(raw));
  return p;
}

std::expected<void, std::string> Service::need(const Ctx& ctx, const StoragePath& p,
                                               std::string_view any_of) {
  std::string rights = rights_of(ctx.account(), p);
  // Any one of the letters suffices, but the error names only the first. Example: any_of "wa"
  // against rights "lr" reports 'w' missing.
  if (rights.find_first_of(any_of) != std::string::npos) return {};
  std::string letters(any_of.substr(0, 1));
  return std::unexpected(missing_right_text(letters, p.display_for(ctx.account())));
}

std::expected<void, std::string> Service::need_existing(const Ctx& ctx, const StoragePath& p) {
  if (storage_.exists(p)) return {};
  return std::unexpected(not_found_text(p.display_for(ctx.account())));
}

std::optional<LockRecord> Service::active_lock(const std::string& owner, const std::string& path) {
  auto lock = meta_.lock(owner, path);
  if (!lock) return std::nullopt;
  // Lock expiry is compared in whole seconds of wall-clock time.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  // A lock expiring exactly now counts as expired. Expired locks are deleted here, lazily, when
  // they are read.
  if (lock->expires_at <= now) {
    meta_.remove_lock(owner, path, lock->token);
    return std::nullopt;
  }
  return lock;
}

std::expected<void, std::string> Service::not_locked_by_other(const Ctx& ctx, const StoragePath& p) {
  auto lock = active_lock(p.owner, p.rel);
  // The account holding the lock passes its own lock check.
  if (!lock || lock->holder == ctx.account()) return {};
  return std::unexpected(std::string(proto::ERR_LOCKED) + " by " + lock->owner_text);
}

// ---- test controls ----

std::expected<void, std::string> Service::grant(const std::string& owner, const std::string& path,
                                                const std::string& account, const std::string& rights) {
  if (!owner_exists(owner)) return std::unexpected("unknown owner " + owner);
  if (!valid_account_name(account)) return std::unexpected("bad account name");
  // Rights must use only kAllRights letters; an empty string passes and is stored as an entry with
  // no rights.
  if (rights.find_first_not_of(kAllRights) != std::string::npos) return std::unexpected("bad rights");
  auto p = parse_storage_path(path, owner);
  // Only the owner-relative form is accepted, because the owner is given separately.
  if (!p || p->tilde) return std::unexpected("bad path");
  // Creates each ancestor and then the path itself, one level per pass. Example: "a/b/c" gives
  // "a", "a/b", then "a/b/c", where find returns npos and the loop ends. Directories that already
  // exist are not an error.
  for (std::size_t pos = 0; pos != std::string::npos;) {
    pos = p->rel.find('/', pos + 1);
    StoragePath step{owner, p->rel.substr(0, pos), false};
    if (auto r = storage_.make_dir(step); !r && r.error() != FsError::Exists)
      return std::unexpected("cannot create " + step.rel);
  }
  meta_.set_acl_entry(owner, p->rel, {account, rights});
  return {};
}

std::expected<void, std::string> Service::subscribe(const std::string& account, const std::string& path) {
  if (!owner_exists(account)) return std::unexpected("unknown account " + account);
  auto p = parse_storage_path(path, account);
  // Only tilde form is accepted. The subscription is stored in the display form the account itself
  // would see.
  if (!p || !p->tilde) return std::unexpected("subscriptions are in tilde form");
  if (!owner_exists(p->owner)) return std::unexpected("unknown owner " + p->owner);
  meta_.add_subscription(account, p->display_for(account));
  return {};
}

std::size_t Service::kill(const std::string& account) {
  // Every session of the account ends, and each one is cleaned up like a logout; the count
  // returned is how many there were.
  auto ids = sessions_.kill_account(account);
  for (const auto& id : ids) session_ended(id);
  return ids.size();
}

void Service::session_ended(const std::string& session_id) {
  // Ends the session's event stream first, so its parked polls answer, then drops its hub
  // registration and, under views_mu_, its folder views.
  events_.end(session_id);
  hub_.unregister(session_id);
  std::lock_guard lock(views_mu_);
  views_.erase(session_id);
}

std::expected<std::int64_t, std::string> Service::deliver_mail(const std::string& account,
                                                               const std::string& from,
                                                               const std::string& subject,
                                                               const std::string& body,
                                                               const std::string& block) {
  if (!owner_exists(account)) return std::unexpected("unknown account " + account);
  MailMessage m;
  m.account = account;
  m.from = from;
  m.subject = subject;
  m.body = body;
  if (!block.empty()) {
    // The block is kept as markup and read back verbatim: it must be one
    // well-formed element.
    pugi::xml_document doc;
    // pugixml's next_sibling returns a node of any type, so nothing at all may follow the root
    // element, not even a comment.
    if (!doc.load_buffer(block.data(), block.size()) || !doc.document_element() ||
        doc.document_element().next_sibling())
      return std::unexpected("the block is not one well-formed element");
    m.block = block;
  }
  // The store assigns the uid. Sessions are told about the message only after it has been stored,
  // so they can read it at once.
  auto uid = meta_.add_message(m);
  mail_arrived(account, uid);
  return uid;
}

nlohmann::json Service::state() {
  using nlohmann::json;
  json out = json::object();
  // Idle time comes from the steady clock, so wall-clock changes made by a test do not affect it.
  auto now = clock_->steady_now();
  json sessions = json::array();
  for (const auto& s : sessions_.snapshot())
    sessions.push_back({{"account", s.account}, {"id", s.id},
                        {"idle_seconds", std::chrono::duration_cast<std::chrono::seconds>(now - s.last_used).count()}});
  out["sessions"] = sessions;
  json locks = json::array();
  for (const auto& l : meta_.all_locks())
    if (active_lock(l.owner, l.path))
      locks.push_back({{"owner", l.owner}, {"path", l.path}, {"holder", l.holder},
                       {"lock_owner", l.owner_text}, {"expires", l.expires_text}});
  out["locks"] = locks;
  json subs = json::object();
  // Subscriptions are grouped per account as an array of targets.
  for (const auto& [account, target] : meta_.all_subscriptions()) subs[account].push_back(target);
  out["subscriptions"] = subs;
  json acl = json::array();
  for (const auto& r : meta_.all_acl())
    acl.push_back({{"owner", r.owner}, {"path", r.path}, {"account", r.account}, {"rights", r.rights}});
  out["acl"] = acl;
  json mail = json::object();
  for (const auto& [account, count] : meta_.message_counts()) mail[account] = count;
  out["mailbox"] = mail;
  out["pending_faults"] = faults_.snapshot().size();
  json hub = json::array();
  for (const auto& r : hub_.registrations())
    hub.push_back({{"account", r.account}, {"session", r.session_id}, {"followed", r.followed},
                   {"unacked", hub_.unacked(r.session_id).size()}});
  out["hub"] = hub;
  out["parked_polls"] = events_.parked();
  return out;
}

}  // namespace tolma_server
