// File storage operations of TolmaClient: listings, totals, folders, inline
// writes, streamed uploads and downloads, subscriptions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "common/fs.h"
#include "tolma/http.h"
#include "tolma/messages.h"
#include "tolma/protocol.h"
#include "tolma/sha256.h"
#include "tolma/tolma.h"

namespace pelm::tolma {
namespace {

// Returned instead of the generic HTTP failure when a refused upload's body contains the server's
// too-large marker.
constexpr std::string_view kTooLargeMessage = "File too large (server limit exceeded)";

// " directory=\"...\"" for a non-empty path.
std::string directory_attr(std::string_view dir) {
  // An empty directory gives no attribute at all. Otherwise the path is escaped before it goes
  // between the quotes, so "a/b" becomes ` directory="a/b"`.
  if (dir.empty()) return {};
  return fmt::format(" directory=\"{}\"", xml_esc(dir));
}

// Any status from 200 through 299 counts as success. A status of 0, meaning none was received,
// does not.
bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Pieces of `text` before and after each `separator`, the first included.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  // Empty pieces are kept: splitting "aXXb" on "X" gives "a", "" and "b". Text without the
  // separator gives one piece, the whole text. The views point into `text`, which must outlive
  // them.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char, so bytes above 0x7F never reach std::tolower as negative
  // values, which it does not accept.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Used when the server's status shows the session is gone. Callers see the NotConnected kind.
IoError session_lost() { return IoError{IoError::Kind::NotConnected, msg::SESSION_LOST.str()}; }

// A 5xx answer becomes ConnectionReset, with the status appended to the message text; 503 adds
// "503".
IoError server_status_failed(long status) {
  return IoError{IoError::Kind::ConnectionReset, msg::HTTP_STATUS_FAILED.str() + std::to_string(status)};
}

// Reads errno when it is called, so it must be built straight after the failing system call,
// before anything else can change errno.
IoError errno_error(std::string_view what, const std::filesystem::path& p) {
  return IoError::other(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)));
}

// The file mode a newly created file gets from the process's umask (read
// once; the program never changes its umask).
mode_t read_default_file_mode() {
  // Linux reports the umask as an octal field here, such as "Umask:\t0022". The text after the
  // six-character label is parsed in base 8, and std::stoul skips the leading tab.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        // With umask 022, 0666 & ~022 gives 0644; with 077 it gives 0600. A malformed value makes
        // stoul throw, and the loop then stops and falls back to 0644.
        return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
      } catch (...) {
        break;
      }
    }
  }
  // Used when the file cannot be read or has no Umask line.
  return 0644;
}

mode_t default_file_mode() {
  // The function-local static is initialised once, in a thread-safe way, on first use; later calls
  // return the cached mode.
  static const mode_t mode = read_default_file_mode();
  return mode;
}

// Receives a download into an open temporary file while digesting it.
struct DownloadSink {
  // The temporary file, opened by the caller. The sink writes to it but never closes it.
  int fd = -1;
  // Digest of exactly the bytes written so far, fed in write order.
  Sha256 digest;
  std::uint64_t size = 0;
  // Content-type prefix that marks an HTML page instead of file data. The caller sets it before
  // the exchange; if it were empty, every 2xx reply would count as a page.
  std::string html_type;
  bool got_page = false;
  // strerror text of the failed write. Once it is set, the sink has already stopped the transfer.
  std::optional<std::string> write_error;

  // Called by the transport for each body piece with the status already known. Returning false
  // stops the transport reading the body.
  bool accept(const HttpReplyHead& head, std::string_view bytes) {
    if (!is_2xx(head.status)) return true;  // the status rules decide; the body is dropped
    // A 2xx reply of type HTML is taken as a page in place of the file. Nothing of it is written,
    // and the transfer stops at once.
    if (head.content_type.starts_with(html_type)) {
      got_page = true;
      return false;
    }
    // write may take only part of the piece, so the loop writes the rest. A signal interruption
    // retries the same call.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = std::strerror(errno);
        return false;
      }
      // Only the bytes actually written are digested and counted, so size and digest always
      // describe the file's real content.
      digest.update(bytes.substr(0, static_cast<std::size_t>(n)));
      size += static_cast<std::uint64_t>(n);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

}  // namespace

// Looks up the text after the last dot, lowercased, so "Report.PDF" yields the PDF type.
// Extensions not in the table get the generic type.
std::string mime_type_for(std::string_view path) {
  // Each value is a function that produces its type string from the proto constant on each call.
  // std::less<> lets the string_view-keyed map be searched with the std::string extension.
  static const std::map<std::string_view, std::string (*)(), std::less<>> kTypes = {
      {"gz", [] { return proto::MIME_GZ.str(); }},     {"gzip", [] { return proto::MIME_GZ.str(); }},
      {"7z", [] { return proto::MIME_7Z.str(); }},     {"js", [] { return proto::MIME_JS.str(); }},
      {"pdf", [] { return proto::MIME_PDF.str(); }},   {"doc", [] { return proto::MIME_DOC.str(); }},
      {"dot", [] { return proto::MIME_DOC.str(); }},   {"xls", [] { return proto::MIME_XLS.str(); }},
      {"xlt", [] { return proto::MIME_XLS.str(); }},   {"ppt", [] { return proto::MIME_PPT.str(); }},
      {"zip", [] { return proto::MIME_ZIP.str(); }},   {"tar", [] { return proto::MIME_TAR.str(); }},
      {"rar", [] { return proto::MIME_RAR.str(); }},   {"jpg", [] { return proto::MIME_JPEG.str(); }},
      {"jpeg", [] { return proto::MIME_JPEG.str(); }}, {"png", [] { return proto::MIME_PNG.str(); }},
      {"gif", [] { return proto::MIME_GIF.str(); }},   {"bmp", [] { return proto::MIME_BMP.str(); }},
      {"svg", [] { return proto::MIME_SVG.str(); }},   {"ico", [] { return proto::MIME_ICO.str(); }},
      {"tif", [] { return proto::MIME_TIFF.str(); }},  {"tiff", [] { return proto::MIME_TIFF.str(); }},
      {"webp", [] { return proto::MIME_WEBP.str(); }}, {"mp3", [] { return proto::MIME_MP3.str(); }},
      {"wav", [] { return proto::MIME_WAV.str(); }},   {"mp4", [] { return proto::MIME_MP4.str(); }},
      {"avi", [] { return proto::MIME_AVI.str(); }},   {"mov", [] { return proto::MIME_MOV.str(); }},
      {"mkv", [] { return proto::MIME_MKV.str(); }},   {"txt", [] { return proto::MIME_TEXT.str(); }},
      {"log", [] { return proto::MIME_TEXT.str(); }},  {"csv", [] { return proto::MIME_TEXT.str(); }},
      {"htm", [] { return proto::MIME_HTML.str(); }},  {"html", [] { return proto::MIME_HTML.str(); }},
      {"css", [] { return proto::MIME_CSS.str(); }},   {"xml", [] { return proto::MIME_XML.str(); }},
      {"eml", [] { return proto::MIME_EML.str(); }},   {"json", [] { return proto::MIME_JSON.str(); }},
      {"docx", [] { return proto::MIME_DOCX.str(); }}, {"xlsx", [] { return proto::MIME_XLSX.str(); }},
      {"pptx", [] { return proto::MIME_PPTX.str(); }},
  };
  // The last dot anywhere in the path is used. "dir.v2/readme" looks up "v2/readme" and gets the
  // generic type. A path without a dot is looked up whole, so a file named "pdf" gets the PDF
  // type.
  const auto dot = path.rfind('.');
  const std::string ext = lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? proto::MIME_GENERIC.str() : it->second();
}

Result<std::vector<FileEntry>> TolmaClient::file_list(std::string_view dir) {
  auto reply = request(fmt::format("{} id=\"1\"{} />", proto::LIST_ELEMENT.str(), directory_attr(dir)));
  if (!reply) return std::unexpected(reply.error());
  // The request succeeded, but a reply without the success marker is still a listing failure.
  if (reply->find(proto::LIST_OK_MARK.str()) == std::string::npos)
    return std::unexpected(IoError::other(msg::LIST_FAILED.str()));
  const std::string name_attr = proto::FILE_NAME_ATTR.str();
  const std::string name_eq = name_attr + "=";
  const std::string skip = proto::SKIP_NAME.str();
  const std::string type_attr = proto::TYPE_ATTR.str(), dir_type = proto::DIR_TYPE.str();
  const std::string size_attr = proto::SIZE_ATTR.str(), modified_attr = proto::MODIFIED_ATTR.str();
  std::vector<FileEntry> entries;
  // The reply is cut at each item separator. Pieces without a name attribute, such as the text
  // before the first item, are skipped.
  for (std::string_view piece : split(*reply, proto::LIST_ITEM_SPLIT.str())) {
    if (piece.find(name_eq) == std::string_view::npos) continue;
    auto name = extract_attr(piece, name_attr);
    // Entries are dropped when the name is missing or empty, starts with '$', or equals the one
    // reserved name.
    if (!name || name->empty() || name->starts_with('$') || *name == skip) continue;
    FileEntry entry;
    entry.name = std::move(*name);
    // Comparing the optional with the string makes a missing type attribute count as not a
    // directory.
    entry.is_dir = extract_attr(piece, type_attr) == dir_type;
    // A missing size reaches parse_u64 as an empty string. A missing modified time stays an empty
    // string; a present one is kept as the server's text, unparsed.
    entry.size = parse_u64(extract_attr(piece, size_attr).value_or(""));
    entry.modified = extract_attr(piece, modified_attr).value_or("");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Unlike file_list, no success marker is checked. Each attribute is searched anywhere in the
// reply, and a missing one is parsed from an empty string.
Result<StorageTotals> TolmaClient::dir_info(std::string_view dir) {
  auto reply = request(proto::INFO_HEAD.str() + directory_attr(dir) + proto::INFO_TAIL.str());
  if (!reply) return std::unexpected(reply.error());
  auto number = [&](std::string_view attr) { return parse_u64(extract_attr(*reply, attr).value_or("")); };
  // Aggregate initialisation assigns by position, so this order must match the member order of
  // StorageTotals: size, limit, files, files limit.
  return StorageTotals{number(proto::SIZE_ATTR.str()), number(proto::LIMIT_ATTR.str()),
                       number(proto::FILES_ATTR.str()), number(proto::FILES_LIMIT_ATTR.str())};
}

Status TolmaClient::dir_create(std::string_view path) {
  // Success means only that request returned a reply. Its text is not examined.
  auto reply = request(proto::MKDIR_HEAD.str() + xml_esc(path) + proto::PATH_TAIL.str());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status TolmaClient::dir_remove(std::string_view path) {
  // As with dir_create, the reply text is not checked.
  auto reply = request(proto::RMDIR_HEAD.str() + xml_esc(path) + proto::PATH_TAIL.str());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Status TolmaClient::file_remove(std::string_view path) {
  // The escaped path is placed between the head and tail constants; the reply text is not
  // examined.
  auto reply = request(proto::REMOVE_HEAD.str() + xml_esc(path) + proto::PATH_TAIL.str());
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The whole content is sent inline as base64 inside one request. Encoding makes it about a third
// larger. The path is XML-escaped; the base64 alphabet needs no escaping.
Status TolmaClient::file_write(std::string_view path, std::string_view bytes) {
  auto reply = request(fmt::format("{} id=\"1\" fileName=\"{}\" type=\"binary\"><base64>{}</base64></fileWrite>",
                                   proto::WRITE_ELEMENT.str(), xml_esc(path), base64_encode(bytes)));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Works in two steps. First the file is streamed as a multipart POST under a fresh upload id. Then
// a store request files that upload under `path`. The report holds the size and SHA-256 of the
// bytes actually sent.
Result<UploadReport> TolmaClient::upload(std::string_view path, const std::filesystem::path& local_file) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->wall_now().time_since_epoch());
  // The id is the wall clock in nanoseconds, written in hex; 1000000000000000000 ns gives
  // "up_de0b6b3a7640000".
  const std::string upload_id = fmt::format("up_{:x}", static_cast<std::uint64_t>(nanos.count()));

  const int fd = ::open(local_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("cannot open", local_file));
  struct stat st{};
  // Refuses a failed fstat and any file that is not regular, such as a directory, pipe or device.
  // The multipart part needs a known size from st_size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(IoError::other(fmt::format("not a readable file: {}", local_file.string())));
  }
  // From here on, this guard closes the descriptor on every return path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The session is looked up only after the local file is known to be usable.
  auto id = active_session();
  if (!id) return std::unexpected(id.error());

  Sha256 digest;
  MultipartFile file;
  file.field = proto::UPLOAD_PART_NAME.str();
  const auto slash = path.rfind('/');
  // Only the last path component goes into the multipart filename; the store request later carries
  // the full path.
  file.filename = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  file.fd = fd;
  file.size = static_cast<std::uint64_t>(st.st_size);
  // The digest follows the transport's reads. If the transport restarts the body, on_rewind clears
  // the digest, so the final value covers exactly one full pass.
  file.on_data = [&](const char* data, std::size_t n) { digest.update({data, n}); };
  file.on_rewind = [&] { digest.reset(); };

  HttpRequest req;
  req.post = true;
  req.url = session_url(*id, proto::UPLOAD_SEGMENT.str() + upload_id);
  req.multipart = &file;
  req.stall_time = options_.stall_time;
  req.stall_bytes_per_second = options_.stall_bytes_per_second;
  auto reply = exchange(std::move(req));
  // Any transport failure, whatever its kind, is reported as ConnectionReset with the transport's
  // message.
  if (!reply) return std::unexpected(IoError{IoError::Kind::ConnectionReset, reply.error().message});
  const long status = reply->head.status;
  // Both 404 and 550 are taken to mean the session is gone. The session id is marked dead, and the
  // caller gets the session-lost error.
  if (status == 404 || status == 550) {
    mark_session_dead(*id);
    return std::unexpected(session_lost());
  }
  if (status >= 500 && status <= 599) return std::unexpected(server_status_failed(status));
  // For other non-2xx answers, the body is searched for the server's too-large marker before the
  // generic failure is reported.
  if (!is_2xx(status)) {
    if (reply->body.find(proto::ERR_TOO_LARGE.str()) != std::string::npos)
      return std::unexpected(IoError::other(std::string(kTooLargeMessage)));
    return std::unexpected(IoError::other(fmt::format("Upload failed: HTTP {}", status)));
  }
  // A 2xx status is not enough: the read callback must have delivered every byte of the size taken
  // from fstat.
  if (file.offset != file.size)
    return std::unexpected(IoError{IoError::Kind::ConnectionReset, "upload ended before the whole file was sent"});
  // Built before the store step, from the size and digest counted during the transfer.
  UploadReport report{file.size, digest.hex()};

  // The store request names the upload id, the full escaped path, and the MIME type guessed from
  // the path's extension, with the flag attribute set to yes.
  auto stored = request(fmt::format("{} id=\"1\" {}=\"{}\" {}=\"{}\" {}=\"{}\" {}=\"yes\" />",
                                    proto::STORE_ELEMENT.str(), proto::UPLOAD_ID_ATTR.str(), upload_id,
                                    proto::FILE_NAME_ATTR.str(), xml_esc(path), proto::MIME_ATTR.str(),
                                    xml_esc(mime_type_for(path)), proto::STORE_FLAG_ATTR.str()));
  // If the store step fails, the whole call fails; the report goes back only when both steps
  // succeeded.
  if (!stored) return std::unexpected(stored.error());
  return report;
}

// Streams the remote file into a new temporary file beside local_target, digesting it as it
// arrives. On success, the temporary file is kept and its path is returned. On any failure it is
// removed. local_target itself is never written.
Result<DownloadReport> TolmaClient::download(std::string_view path, const std::filesystem::path& local_target) {
  const std::string encoded = encode_path(path);
  auto id = active_session();
  if (!id) return std::unexpected(id.error());

  // A target with no directory part, such as "out.bin", puts the temporary file in the current
  // directory.
  const auto dir = local_target.has_parent_path() ? local_target.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / (std::string(common::kTempPrefix) + "download-XXXXXX")).string();
  // mkstemp replaces the trailing XXXXXX in place, so `temp` then holds the real name. It creates
  // the file with mode 0600.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_error("cannot create a temporary file in", dir));
  // keep starts false, so every early return unlinks the file. The guard holds references, so its
  // destructor sees the later change to keep.
  bool keep = false;
  struct Cleanup {
    int fd;
    const std::string& path;
    const bool& keep;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, temp, keep};

  DownloadSink sink;
  sink.fd = fd;
  sink.html_type = proto::MIME_HTML.str();
  HttpRequest req;
  // The URL carries the session id, the encoded path and a millisecond timestamp as a query value,
  // so each download URL is different.
  req.url = fmt::format("{}{}{}{}{}?_={}", base_url_, proto::SESSION_PATH.str(), *id, proto::DOWNLOAD_SEGMENT.str(),
                        encoded, now_ms());
  req.stall_time = options_.stall_time;
  req.stall_bytes_per_second = options_.stall_bytes_per_second;
  req.sink = [&sink](const HttpReplyHead& head, std::string_view bytes) { return sink.accept(head, bytes); };
  auto reply = exchange(std::move(req));
  if (!reply) return std::unexpected(IoError{IoError::Kind::ConnectionReset, reply.error().message});
  const long status = reply->head.status;
  // Unlike upload, only 550 marks the session dead here. A 404 falls through to the generic status
  // error below.
  if (status == 550) {
    mark_session_dead(*id);
    return std::unexpected(session_lost());
  }
  if (status >= 500 && status <= 599) return std::unexpected(server_status_failed(status));
  if (!is_2xx(status)) return std::unexpected(IoError::other(msg::DOWNLOAD_HTTP_STATUS.str() + std::to_string(status)));
  // HTML is checked twice. The sink sees it only when body bytes arrive, while the reply head also
  // catches an HTML reply with an empty body.
  if (sink.got_page || reply->head.content_type.starts_with(sink.html_type))
    return std::unexpected(IoError::other(msg::DOWNLOAD_GOT_PAGE.str()));
  if (sink.write_error) return std::unexpected(IoError::other(fmt::format("cannot write {}: {}", temp, *sink.write_error)));
  // A body cut short by the transport leaves a partial file, which the guard removes.
  if (reply->body_error) return std::unexpected(IoError::other(*reply->body_error));
  // The file gets the mode a plain new file would get under the process umask, instead of
  // mkstemp's 0600. It is then flushed to disk before being handed over.
  if (::fchmod(fd, default_file_mode()) != 0 || ::fsync(fd) != 0)
    return std::unexpected(errno_error("cannot finish", temp));
  // Setting keep only now means the guard still closes the descriptor but leaves the file in
  // place.
  keep = true;
  return DownloadReport{temp, sink.size, sink.digest.hex()};
}

// Entries are the names that start with '~'. The text up to the first slash is the owner, and the
// rest is the path. "~owner1/docs/a.txt" gives owner "owner1" and path "docs/a.txt"; "~owner1"
// gives an empty path.
Result<std::vector<FileSubscription>> TolmaClient::file_sub_list() {
  auto reply = request(proto::SUBS_REQUEST.str());
  if (!reply) return std::unexpected(reply.error());
  if (reply->find(proto::LIST_OK_MARK.str()) == std::string::npos)
    return std::unexpected(IoError::other(msg::SUBS_FAILED.str()));
  const std::string name_attr = proto::FILE_NAME_ATTR.str();
  const std::string name_eq = name_attr + "=";
  std::vector<FileSubscription> subs;
  for (std::string_view piece : split(*reply, proto::SUBS_ITEM_SPLIT.str())) {
    if (piece.find(name_eq) == std::string_view::npos) continue;
    auto raw = extract_attr(piece, name_attr);
    // Names without the leading '~' are skipped; raw keeps the full name, tilde included.
    if (!raw || !raw->starts_with('~')) continue;
    FileSubscription sub;
    const std::string_view rest = std::string_view(*raw).substr(1);
    const auto slash = rest.find('/');
    sub.owner = std::string(rest.substr(0, slash));
    sub.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    sub.raw = std::move(*raw);
    subs.push_back(std::move(sub));
  }
  return subs;
}

Status TolmaClient::file_subscribe(std::string_view subscription_path) {
  // Sends one item with action add; the subscription path is escaped but otherwise passed as
  // given, and the reply text is not checked.
  auto reply = request(fmt::format("{}<{} {}=\"{}\" {}=\"add\" /></{}>", proto::SUBSCRIBE_HEAD.str(),
                                   proto::SUBSCRIBE_ITEM.str(), proto::FILE_NAME_ATTR.str(),
                                   xml_esc(subscription_path), proto::ACTION_ATTR.str(),
                                   proto::SUBSCRIBE_CLOSE.str()));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace pelm::tolma
