// Session and transport of TolmaClient: login, request, re-login, poll,
// logout and the session file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/fs.h"
#include "common/log.h"
#include "config/paths.h"
#include "platform/dirs.h"
#include "tolma/http.h"
#include "tolma/messages.h"
#include "tolma/protocol.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

// Holds one server session for TolmaClient. login posts the credentials as a form, reads the
// session id and names from the reply, stores them with the password under inner_mu_ and writes
// the id to the session file. request and poll_async build their URLs from that id. A dead status
// or dead mark in a reply makes mark_session_dead clear the id, and the next active_session call
// logs in again with the stored credentials through try_relogin. Re-login runs one thread at a
// time under relogin_lock_, backs off after failures and stops once the server refuses the
// credentials.
std::shared_ptr<spdlog::logger> logger() { return log::get("pelm_drive::tolma"); }

// Lower-cased error texts that mean the credentials or the account were refused.
constexpr std::array<std::string_view, 6> kCredentialTexts = {
    "incorrect password", "password incorrect", "authentication failed",
    "invalid credentials", "account is disabled", "unknown user",
};

// 401, 404 and 550 are all read as a session the server no longer knows, so callers mark it dead
// instead of failing the call.
bool is_dead_status(long status) { return status == 401 || status == 404 || status == 550; }

// Decides whether a failed login refused the credentials (Auth, which stops further re-login) or
// failed some other way that a later retry may fix. Without an error text only HTTP 401 counts as
// Auth; with one, error code 504 or 515, or any credential phrase found in the lower-cased text,
// does.
LoginError classify_login_failure(const HttpReply& reply) {
  const auto text = extract_attr(reply.body, proto::ERROR_TEXT_ATTR.str());
  if (!text) {
    if (reply.head.status == 401) return {LoginError::Kind::Auth, msg::LOGIN_REJECTED.str()};
    return {LoginError::Kind::Other, msg::LOGIN_HTTP_STATUS.str() + std::to_string(reply.head.status)};
  }
  const auto code = extract_attr(reply.body, proto::ERROR_CODE_ATTR.str());
  if (code && (*code == "504" || *code == "515")) return {LoginError::Kind::Auth, *text};
  std::string lower = *text;
  // tolower gets an unsigned char so bytes above 127 are not passed as negative values.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto needle : kCredentialTexts)
    if (lower.find(needle) != std::string::npos) return {LoginError::Kind::Auth, *text};
  return {LoginError::Kind::Other, *text};
}

// Wait before the next re-login, indexed by the number of earlier failed tries: 0 gives 5 s, 1
// gives 30 s, 2 gives 120 s, and 3 or more are clamped to the last entry, 300 s.
std::chrono::seconds relogin_delay(std::uint32_t failures_before) {
  static constexpr std::array<int, 4> kDelays = {5, 30, 120, 300};
  return std::chrono::seconds(kDelays[std::min<std::uint32_t>(failures_before, 3)]);
}

// Does nothing when there is no absolute data directory; the file is readable only by its owner
// (mode 0600).
void write_session_file(const std::string& id) {
  const auto path = TolmaClient::session_file_path();
  if (!path) return;
  common::create_dirs(path->parent_path());
  (void)common::write_file_atomic(*path, id, 0600);  // failure to record is harmless
}

// Removes the session file when it still names `id`.
void remove_session_file(const std::string& id) {
  const auto path = TolmaClient::session_file_path();
  if (!path) return;
  // The id check leaves a file that already names another session in place.
  auto content = common::read_file(*path);
  if (content && *content == id) ::unlink(path->c_str());
}

}  // namespace

std::string_view to_string(ConnState state) {
  switch (state) {
    case ConnState::Connected: return "Connected";
    case ConnState::Reconnecting: return "Reconnecting";
    case ConnState::AuthFailed: return "AuthFailed";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::shared_ptr<TolmaClient> TolmaClient::create(std::string_view server_url, std::shared_ptr<Clock> clock,
                                                 ClientOptions options) {
  auto http = HttpTransport::create();
  // Trailing '/' is stripped before any path is appended, and a null clock falls back to the real
  // clock.
  if (!http) fatal(msg::CLIENT_BUILD_FAILED.str());
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  if (!clock) clock = real_clock();
  return std::shared_ptr<TolmaClient>(
      new TolmaClient(std::string(server_url), std::move(clock), options, std::move(http)));
}

TolmaClient::TolmaClient(std::string base_url, std::shared_ptr<Clock> clock, ClientOptions options,
                         std::unique_ptr<HttpTransport> http)
    : base_url_(std::move(base_url)), clock_(std::move(clock)), options_(options), http_(std::move(http)) {}

TolmaClient::~TolmaClient() = default;

std::optional<std::filesystem::path> TolmaClient::session_file_path() {
  const auto data = platform::dirs::data_dir();
  // An empty or relative data directory gives no path, so no session file is written or removed.
  if (data.empty() || data.is_relative()) return std::nullopt;
  return data / config::kUmbrellaDirName.str() / config::kAppDirName.str() / msg::SESSION_FILE_NAME.str();
}

Result<HttpReply> TolmaClient::exchange(HttpRequest request) { return http_->perform(request); }

std::string TolmaClient::session_url(const std::string& id, std::string_view tail) const {
  std::string url = base_url_;
  url += proto::SESSION_PATH.str();
  url += id;
  url += tail;
  return url;
}

std::uint64_t TolmaClient::now_ms() const {
  // poll_async puts this value in the URL as its random parameter, so consecutive polls use
  // different URLs.
  const auto since = clock_->wall_now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// On success this replaces the stored session, names and password. It also clears the auth-failed
// flag, the failure count and the back-off deadline, and increments session_generation_. Transport
// and body-read errors are always Kind::Other; a reply without a session attribute is classified
// by classify_login_failure.
std::expected<void, LoginError> TolmaClient::login(const std::string& username, const std::string& password) {
  HttpRequest req;
  req.post = true;
  req.url = base_url_ + proto::LOGIN_PATH.str();
  req.headers.push_back(proto::BODY_TYPE_HEADER.str() + ": " + proto::LOGIN_BODY_TYPE.str());
  req.body = proto::LOGIN_FORM_HEAD.str() + percent_encode(username) + proto::LOGIN_FORM_MID.str() +
             percent_encode(password) + proto::LOGIN_FORM_TAIL.str();
  req.timeout = options_.request_timeout;
  auto reply = exchange(std::move(req));
  if (!reply)
    return std::unexpected(LoginError{LoginError::Kind::Other, msg::LOGIN_SEND_FAILED.str() + reply.error().message});
  if (reply->body_error)
    return std::unexpected(LoginError{LoginError::Kind::Other, msg::LOGIN_READ_FAILED.str() + *reply->body_error});
  const auto session = extract_attr(reply->body, proto::SESSION_ATTR.str());
  if (!session) return std::unexpected(classify_login_failure(*reply));
  {
    std::lock_guard lock(inner_mu_);
    inner_.session_id = *session;
    inner_.username = username;
    // Without a canonical name in the reply, the typed username is used.
    inner_.canonical_username =
        extract_attr(reply->body, proto::CANONICAL_NAME_ATTR.str()).value_or(username);
    inner_.real_name = extract_attr(reply->body, proto::REAL_NAME_ATTR.str()).value_or("");
    inner_.password = password;
    logger()->info("{}{}", msg::LOG_SESSION_OPENED.str(), username);
    write_session_file(*session);
  }
  auth_failed_ = false;
  relogin_failures_ = 0;
  {
    std::lock_guard lock(not_before_mu_);
    relogin_not_before_.reset();
  }
  ++session_generation_;
  return {};
}

void TolmaClient::logout() {
  std::string id;
  {
    std::lock_guard lock(inner_mu_);
    // The id is taken and cleared under the lock before any network call, so other callers see no
    // session at once and a second logout returns early.
    id = std::exchange(inner_.session_id, {});
  }
  if (id.empty()) return;
  HttpRequest req;
  req.post = true;
  req.url = session_url(id, proto::SYNC_SUFFIX.str());
  req.headers.push_back(proto::BODY_TYPE_HEADER.str() + ": " + proto::REQUEST_BODY_TYPE.str());
  req.body = proto::LOGOUT_BODY.str();
  req.timeout = options_.logout_timeout;
  (void)exchange(std::move(req));  // best effort: the local session is gone anyway
  remove_session_file(id);
  logger()->info("{}", msg::LOG_LOGGED_OUT.str());
}

// Wraps fragment in the request envelope and posts it at most twice. If the first reply marks the
// session dead, the loop gets a session again (by re-login if needed) and resends the same body. A
// second dead reply ends in NotConnected. Transport errors and non-2xx statuses give
// ConnectionReset, and so does a 2xx body without the opening tag or the OK mark. A server error
// text gives an other error.
Result<std::string> TolmaClient::request(std::string_view fragment) {
  const std::string open = proto::REQUEST_OPEN.str();
  std::string body = open;
  body += fragment;
  body += proto::REQUEST_CLOSE.str();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto id = active_session();
    if (!id) return std::unexpected(id.error());
    HttpRequest req;
    req.post = true;
    req.url = session_url(*id, proto::SYNC_SUFFIX.str());
    req.headers.push_back(proto::BODY_TYPE_HEADER.str() + ": " + proto::REQUEST_BODY_TYPE.str());
    req.body = body;
    req.timeout = options_.request_timeout;
    auto reply = exchange(std::move(req));
    if (!reply) return std::unexpected(IoError{IoError::Kind::ConnectionReset, reply.error().message});
    const long status = reply->head.status;
    const std::string& text = reply->body;
    if (is_dead_status(status) || text.find(proto::DEAD_MARK_1.str()) != std::string::npos ||
        text.find(proto::DEAD_MARK_2.str()) != std::string::npos) {
      mark_session_dead(*id);
      continue;
    }
    if (status < 200 || status > 299)
      return std::unexpected(IoError{IoError::Kind::ConnectionReset, msg::HTTP_STATUS_FAILED.str() + std::to_string(status)});
    if (auto error = extract_attr(text, proto::ERROR_TEXT_ATTR.str()))
      return std::unexpected(IoError::other(msg::SERVER_ERROR.str() + *error));
    if (text.find(open) != std::string::npos && text.find(proto::REPLY_OK_MARK.str()) != std::string::npos)
      return std::move(reply->body);
    return std::unexpected(IoError{IoError::Kind::ConnectionReset, msg::BAD_REPLY.str()});
  }
  return std::unexpected(IoError{IoError::Kind::NotConnected, msg::SESSION_LOST.str()});
}

// Long poll with a timeout of max_wait_seconds plus poll_grace, e.g. 30 s with a 5 s grace gives
// 35 s; abort can cut it short. It never logs in again: with no session it returns NoSession.
PollOutcome TolmaClient::poll_async(std::uint64_t ack_seq, std::uint32_t max_wait_seconds,
                                    const std::atomic<bool>* abort) {
  const std::string id = session_id();
  if (id.empty()) return {PollOutcome::Kind::NoSession, {}, {}};
  HttpRequest req;
  req.url = session_url(id, fmt::format("/?ackSeq={}&maxWait={}&random={}", ack_seq, max_wait_seconds, now_ms()));
  req.timeout = std::chrono::seconds(max_wait_seconds) + options_.poll_grace;
  req.abort = abort;
  auto reply = exchange(std::move(req));
  if (!reply) return {PollOutcome::Kind::Failed, {}, IoError::other(reply.error().message)};
  const long status = reply->head.status;
  if (status >= 200 && status <= 299) {
    if (reply->body_error) return {PollOutcome::Kind::Failed, {}, IoError::other(*reply->body_error)};
    // A 2xx body can still say the session is dead.
    if (reply->body.find(proto::POLL_DEAD_MARK.str()) != std::string::npos) {
      mark_session_dead(id);
      return {PollOutcome::Kind::SessionDead, {}, {}};
    }
    return {PollOutcome::Kind::Body, std::move(reply->body), {}};
  }
  if (is_dead_status(status)) {
    mark_session_dead(id);
    return {PollOutcome::Kind::SessionDead, {}, {}};
  }
  return {PollOutcome::Kind::Failed, {}, IoError::other(msg::POLL_HTTP_STATUS.str() + std::to_string(status))};
}

std::string TolmaClient::session_id() const {
  std::lock_guard lock(inner_mu_);
  return inner_.session_id;
}

bool TolmaClient::is_connected() const {
  std::lock_guard lock(inner_mu_);
  return !inner_.session_id.empty();
}

// If there is no current id, tries one re-login. The error text tells a refused account apart from
// a plain missing session.
Result<std::string> TolmaClient::active_session() {
  if (auto id = session_id(); !id.empty()) return id;
  if (try_relogin()) {
    if (auto id = session_id(); !id.empty()) return id;
  }
  return std::unexpected(IoError{IoError::Kind::NotConnected,
                                 auth_failed_ ? msg::AUTH_FAILED_NO_SESSION.str() : msg::NO_SESSION.str()});
}

// Returns true at once if another thread logged in while this one waited for relogin_lock_. A
// back-off deadline still ahead, or no stored username, skips the attempt. An Auth failure sets
// auth_failed_, which blocks further attempts until a login succeeds. Other failures count up and
// set the next deadline: fetch_add returns the earlier count, so the third failure in a row waits
// relogin_delay(2), 120 s.
bool TolmaClient::try_relogin() {
  if (auth_failed_) return false;
  std::lock_guard relogin(relogin_lock_);
  if (is_connected()) return true;
  {
    std::lock_guard lock(not_before_mu_);
    if (relogin_not_before_ && clock_->steady_now() < *relogin_not_before_) return false;
  }
  std::string user, password;
  {
    std::lock_guard lock(inner_mu_);
    user = inner_.username;
    password = inner_.password;
  }
  if (user.empty()) return false;
  logger()->warn("{}", msg::LOG_RELOGIN_START.str());
  auto result = login(user, password);
  if (result) {
    logger()->info("{}", msg::LOG_RELOGIN_DONE.str());
    return true;
  }
  if (result.error().kind == LoginError::Kind::Auth) {
    auth_failed_ = true;
    logger()->error("{}{}", msg::LOG_RELOGIN_REFUSED.str(), result.error().message);
    return false;
  }
  const auto delay = relogin_delay(relogin_failures_.fetch_add(1));
  {
    std::lock_guard lock(not_before_mu_);
    relogin_not_before_ = clock_->steady_now() + delay;
  }
  logger()->warn("{} {}{}{}", msg::LOG_RELOGIN_RETRY.str(), delay.count(), msg::LOG_RELOGIN_RETRY_UNIT.str(),
                 result.error().message);
  return false;
}

void TolmaClient::mark_session_dead(const std::string& id) {
  std::lock_guard lock(inner_mu_);
  // Clears only the id the caller used, so a late dead reply for an old session leaves a newer one
  // from a re-login untouched.
  if (id.empty() || id != inner_.session_id) return;
  inner_.session_id.clear();
  logger()->warn("{}", msg::LOG_SESSION_DEAD.str());
}

std::string TolmaClient::username() const {
  std::lock_guard lock(inner_mu_);
  return inner_.username;
}

std::string TolmaClient::real_name() const {
  std::lock_guard lock(inner_mu_);
  return inner_.real_name;
}

std::string TolmaClient::canonical_username() const {
  std::lock_guard lock(inner_mu_);
  // Falls back to the username when no canonical name is stored.
  return inner_.canonical_username.empty() ? inner_.username : inner_.canonical_username;
}

std::uint64_t TolmaClient::exchanges() const { return http_->stats().exchanges; }
std::uint64_t TolmaClient::new_connections() const { return http_->stats().new_connections; }

}  // namespace pelm::tolma
