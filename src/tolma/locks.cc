// File locks and mailbox operations of TolmaClient.
#include <fmt/format.h>

#include "tolma/messages.h"
#include "tolma/protocol.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

// How many bytes before the owner element are searched first for the expiry attribute.
constexpr std::size_t kExpiryWindow = 200;

// Start of the window of `kExpiryWindow` bytes that ends at `end`, moved
// forward to a character boundary when it falls inside a UTF-8 sequence.
std::size_t window_start(std::string_view text, std::size_t end) {
  // With end 500 the window starts at 300; with end 150 it starts at 0. UTF-8 continuation bytes
  // have the form 10xxxxxx, and they are skipped until a character starts.
  std::size_t start = end > kExpiryWindow ? end - kExpiryWindow : 0;
  while (start < end && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return start;
}

}  // namespace

// No lock is an empty optional, not an error. That covers no owner element, no closing tag, or
// only whitespace between the tags.
Result<std::optional<FileLockInfo>> TolmaClient::file_lock_test(std::string_view path) {
  auto reply = request(fmt::format("{} id=\"1\" {}=\"{}\" {}=\"testLock\" />", proto::LOCK_ELEMENT.str(),
                                   proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::ACTION_ATTR.str()));
  if (!reply) return std::unexpected(reply.error());
  const std::string_view text = *reply;
  constexpr std::string_view kOpen = "<owner>", kClose = "</owner>";
  const auto open = text.find(kOpen);
  if (open == std::string_view::npos) return std::optional<FileLockInfo>();
  const auto close = text.find(kClose, open + kOpen.size());
  if (close == std::string_view::npos) return std::optional<FileLockInfo>();
  const std::string_view owner = trim(text.substr(open + kOpen.size(), close - open - kOpen.size()));
  if (owner.empty()) return std::optional<FileLockInfo>();
  const std::string expires_attr = proto::EXPIRES_ATTR.str();
  // The expiry attribute is searched first in up to 200 bytes just before <owner>, so one on the
  // enclosing element wins. Only when it is absent there is the whole reply searched.
  const std::size_t start = window_start(text, open);
  auto expires = extract_attr(text.substr(start, open - start), expires_attr);
  if (!expires) expires = extract_attr(text, expires_attr);
  // A missing expiry becomes an empty string in the result.
  return std::optional<FileLockInfo>(FileLockInfo{std::string(owner), expires.value_or("")});
}

Result<std::string> TolmaClient::file_lock_acquire(std::string_view path, std::string_view expires,
                                                   std::string_view owner) {
  // Asks for an exclusive write lock with the given expiry and owner. The token read from the
  // reply is what refresh and release take.
  auto reply = request(fmt::format(
      "{} id=\"1\" {}=\"{}\" {}=\"lock\" {}=\"exclusive\" {}=\"write\" {}=\"{}\"><owner>{}</owner></fileLock>",
      proto::LOCK_ELEMENT.str(), proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::ACTION_ATTR.str(),
      proto::LOCK_SCOPE_ATTR.str(), proto::TYPE_ATTR.str(), proto::EXPIRES_ATTR.str(), xml_esc(expires),
      xml_esc(owner)));
  if (!reply) return std::unexpected(reply.error());
  auto token = extract_attr(*reply, proto::TOKEN_ATTR.str());
  // A reply without a token attribute fails even though the request itself succeeded.
  if (!token) return std::unexpected(IoError::other(msg::NO_TOKEN.str()));
  return std::move(*token);
}

Status TolmaClient::file_lock_refresh(std::string_view path, std::string_view token, std::string_view expires) {
  // Renews the lock named by its token with a new expiry. The reply text is not checked.
  auto reply = request(fmt::format("{} id=\"1\" {}=\"{}\" {}=\"lock\" {}=\"{}\" {}=\"{}\" />", proto::LOCK_ELEMENT.str(),
                                   proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::ACTION_ATTR.str(),
                                   proto::TOKEN_ATTR.str(), xml_esc(token), proto::EXPIRES_ATTR.str(),
                                   xml_esc(expires)));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status TolmaClient::file_lock_release(std::string_view path, std::string_view token) {
  // Unlocks by token; only a failed request is reported, not the reply's content.
  auto reply = request(fmt::format("{} id=\"1\" {}=\"{}\" {}=\"unlock\" {}=\"{}\" />", proto::LOCK_ELEMENT.str(),
                                   proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::ACTION_ATTR.str(),
                                   proto::TOKEN_ATTR.str(), xml_esc(token)));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<std::string> TolmaClient::folder_open(std::string_view mailbox, std::string_view folder) {
  // Returns the raw reply text unparsed; the sort attribute is fixed to DATE.
  return request(proto::FOLDER_OPEN_ELEMENT.str() +
                 fmt::format(" {}=\"{}\" {}=\"{}\" {}=\"DATE\" id=\"fo_1\">", proto::MAILBOX_ATTR.str(),
                             xml_esc(mailbox), proto::FOLDER_ATTR.str(), xml_esc(folder), proto::SORT_ATTR.str()) +
                 proto::FOLDER_OPEN_TAIL.str());
}

Result<std::string> TolmaClient::message_read(std::string_view folder, std::string_view uid) {
  // Returns the raw reply. The read limit attribute is always 1000000.
  return request(fmt::format("{} {}=\"{}\" {}=\"{}\" {}=\"1000000\" id=\"fread_1\" />",
                             proto::MESSAGE_READ_ELEMENT.str(), proto::FOLDER_ATTR.str(), xml_esc(folder),
                             proto::UID_ATTR.str(), xml_esc(uid), proto::READ_LIMIT_ATTR.str()));
}

Status TolmaClient::message_mark_seen(std::string_view folder, std::string_view uid) {
  // Sets the read flag on one message by folder and uid; the reply text is not checked.
  auto reply = request(fmt::format("{} {}=\"{}\" {}=\"{}\" {}=\"read\" id=\"mm_1\" />", proto::MARK_ELEMENT.str(),
                                   proto::FOLDER_ATTR.str(), xml_esc(folder), proto::UID_ATTR.str(), xml_esc(uid),
                                   proto::FLAGS_ATTR.str()));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status TolmaClient::enable_mailbox_events() {
  // Sends one fixed request; only a failed request is reported.
  auto reply = request(proto::MAILBOX_EVENTS_REQUEST.str());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace pelm::tolma
