/*
 * Runs HTTP exchanges over libcurl. perform borrows a pooled easy handle, resets and configures it
 * for one request, runs it, then returns the handle to the pool or destroys it. It runs either
 * directly or on a private multi handle that polls an abort flag. Reply bodies pass through
 * on_body, which records status and content type on the first piece, then feeds the request's sink
 * or appends to memory up to a size cap. Upload bodies are pulled from a file descriptor by
 * on_multipart_read and can restart only from offset zero. All handles use one share object for
 * TLS sessions and DNS; one mutex guards the pool and statistics.
 */
#include "tolma/http.h"

#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace pelm::tolma {
namespace {

// release destroys handles beyond this count, so the pool never holds more than 32 idle handles.
constexpr std::size_t kMaxIdleHandles = 32;

void global_init_once() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process before the first easy handle
  // is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The Content-Type header when it is made of printable ASCII and tabs only.
std::string printable_content_type(CURL* h) {
  char* ct = nullptr;
  // libcurl owns the returned string, so it is copied into `out` before the handle is reused.
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct) != CURLE_OK || ct == nullptr) return {};
  std::string out(ct);
  // A control character other than tab, or any byte above 0x7E, empties the whole value instead of
  // being stripped.
  for (unsigned char c : out)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return out;
}

// Per-exchange state that on_body reaches through CURLOPT_WRITEDATA. It lives on perform's stack
// for one call.
struct Exchange {
  const HttpRequest* request = nullptr;
  CURL* handle = nullptr;
  HttpReply* reply = nullptr;
  // Set once status and content type have been copied into the reply, at the first body piece.
  bool head_known = false;
  bool too_big = false;
  bool sink_stopped = false;
};

// Returning fewer bytes than were passed makes libcurl abort the transfer with a write error. Both
// the size cap and a sink refusal return 0, and the flags tell perform which one happened.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  const std::size_t bytes = size * n;
  if (!ex->head_known) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    ex->reply->head.status = status;
    ex->reply->head.content_type = printable_content_type(ex->handle);
    ex->head_known = true;
  }
  if (ex->request->sink) {
    if (!ex->request->sink(ex->reply->head, std::string_view(data, bytes))) {
      ex->sink_stopped = true;
      return 0;
    }
    return bytes;
  }
  // The check uses the size before appending, so the body never exceeds kMaxBodyInMemory. With 128
  // MiB already held, any further piece trips the cap.
  if (ex->reply->body.size() + bytes > HttpTransport::kMaxBodyInMemory) {
    ex->too_big = true;
    return 0;
  }
  ex->reply->body.append(data, bytes);
  return bytes;
}

std::size_t on_multipart_read(char* buffer, std::size_t size, std::size_t n, void* arg) {
  auto* file = static_cast<const MultipartFile*>(arg);
  // Reads at most libcurl's buffer size and never past the declared size, so a file that grew
  // during the upload is sent only up to its original size.
  const std::uint64_t want = std::min<std::uint64_t>(size * n, file->size - file->offset);
  // Returning 0 tells libcurl the part is complete.
  if (want == 0) return 0;
  for (;;) {
    const ssize_t got = ::read(file->fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      // A read error other than EINTR aborts the transfer.
      return CURL_READFUNC_ABORT;
    }
    // A file that shrank while being sent ends the transfer as a failure.
    if (got == 0) return CURL_READFUNC_ABORT;
    // offset is mutable, so it can advance through this const pointer; upload compares it with
    // size afterwards.
    file->offset += static_cast<std::uint64_t>(got);
    if (file->on_data) file->on_data(buffer, static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
  }
}

int on_multipart_seek(void* arg, curl_off_t offset, int origin) {
  auto* file = static_cast<const MultipartFile*>(arg);
  // Only a restart from the beginning is supported: the digest of what was
  // sent restarts with it.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // Any result other than offset 0, including -1 on error, fails the rewind and leaves offset and
  // digest unchanged.
  if (::lseek(file->fd, 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
  file->offset = 0;
  if (file->on_rewind) file->on_rewind();
  return CURL_SEEKFUNC_OK;
}

// Runs the exchange on a multi handle of its own, waking every 100 ms to
// look at `abort`. The connection is not kept for later exchanges (it lives
// in that multi handle); this suits long polls, one every 25 s or so.
CURLcode perform_abortable(CURL* h, const std::atomic<bool>& abort) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode rc = CURLE_OK;
  // running starts at 1 so the loop is entered; curl_multi_perform updates it.
  for (int running = 1;;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // rc takes the result from the DONE message for this easy handle. If none is found, it stays
      // CURLE_OK.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
      break;
    }
    // The flag is checked only between polls, so an abort takes effect within one 100 ms wait.
    if (abort.load()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // The easy handle is detached before the multi handle is destroyed, so perform can still pool it
  // or clean it up.
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);
  return rc;
}

IoError transport_error(CURLcode code, const char* detail) {
  // Every code other than a time-out or a connect or resolve failure maps to ConnectionReset.
  // libcurl reports a stall under the low-speed limit as CURLE_OPERATION_TIMEDOUT, so stalls count
  // as TimedOut.
  IoError::Kind kind = IoError::Kind::ConnectionReset;
  if (code == CURLE_OPERATION_TIMEDOUT) kind = IoError::Kind::TimedOut;
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
      code == CURLE_COULDNT_RESOLVE_PROXY)
    kind = IoError::Kind::NotConnected;
  std::string text = curl_easy_strerror(code);
  // The error buffer's text, when present, follows the library's own description after a colon.
  if (detail != nullptr && *detail != '\0') text += std::string(": ") + detail;
  return IoError{kind, std::move(text)};
}

void set_trust_store(CURL* h) {
  // Set on every exchange, because curl_easy_reset clears all options, verification settings
  // included.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // As for command-line tools: an alternative bundle may be named in the
  // environment. Verification itself is never switched off.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
}

}  // namespace

// A libcurl share handle with one mutex per kind of shared data.
struct HttpTransport::Share {
  CURLSH* handle = nullptr;
  // One mutex per curl_lock_data value, so access to TLS sessions and access to DNS do not block
  // each other.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks[data].unlock(); }

  Share() {
    handle = curl_share_init();
    // If curl_share_init fails, handle stays null and perform runs without sharing.
    if (handle == nullptr) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    // USERDATA points at this object, so a Share must stay at one address; the transport holds it
    // through unique_ptr.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Share() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

HttpTransport::HttpTransport() : share_(std::make_unique<Share>()) {}

std::unique_ptr<HttpTransport> HttpTransport::create() {
  // A first easy handle checks that libcurl works and then becomes the first pooled handle.
  global_init_once();
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return nullptr;
  std::unique_ptr<HttpTransport> t(new HttpTransport());
  t->idle_.push_back(probe);
  return t;
}

HttpTransport::~HttpTransport() {
  // Handles go before the share they use.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
}

void* HttpTransport::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // Last in, first out: the most recently released handle is taken first. The lock is released
      // before any new handle is created, and the result is null if curl_easy_init fails.
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpTransport::release(void* handle) {
  std::lock_guard lock(mu_);
  // The handle is pooled with its live connections while there is room.
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

TransportStats HttpTransport::stats() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the two counters are consistent with each other.
  return stats_;
}

Result<HttpReply> HttpTransport::perform(const HttpRequest& request) {
  CURL* h = static_cast<CURL*>(acquire());
  if (h == nullptr) return std::unexpected(IoError{IoError::Kind::Other, "cannot create an HTTP handle"});
  // Reset clears the options but keeps live connections and TLS sessions.
  curl_easy_reset(h);

  HttpReply reply;
  // Aggregate-initialised with the request, handle and reply pointers; the three flags start
  // false.
  Exchange ex{&request, h, &reply};
  // libcurl writes failure text here. The pointer is unset again before perform returns, because
  // the buffer dies with this call.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // With no share handle, each handle keeps its own TLS and DNS caches.
  if (share_->handle != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which is needed when handles run on several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  set_trust_store(h);
  // A 30000 ms timeout becomes a 30 s limit on the whole exchange. Zero sets nothing, since the
  // reset already cleared any earlier limit.
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.stall_time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, request.stall_bytes_per_second);
    // The stall time also limits connecting, so an unreachable server fails after the same number
    // of seconds.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.stall_time.count()));
  }

  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  curl_mime* mime = nullptr;
  if (request.post) {
    // No "Expect: 100-continue" round trip before large bodies.
    headers = curl_slist_append(headers, "Expect:");
    if (request.multipart != nullptr) {
      const MultipartFile& file = *request.multipart;
      mime = curl_mime_init(h);
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, file.field.c_str());
      curl_mime_filename(part, file.filename.c_str());
      // The callbacks get the MultipartFile itself, so it must outlive the exchange. The
      // const_cast is needed only for the void* argument; the callbacks change nothing but the
      // mutable offset.
      curl_mime_data_cb(part, static_cast<curl_off_t>(file.size), &on_multipart_read, &on_multipart_seek,
                        nullptr, const_cast<MultipartFile*>(&file));
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // POSTFIELDS is not copied, so request.body must stay unchanged until perform returns. The
      // explicit size lets bodies contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode rc = request.abort != nullptr ? perform_abortable(h, *request.abort) : curl_easy_perform(h);

  long new_connections = 0;
  // Counts the connections this exchange had to open; 0 means a pooled connection was reused.
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &new_connections);
  // With no body pieces, such as an empty body or a failure before any data, status and type are
  // read here.
  if (!ex.head_known) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.head.status);
    reply.head.content_type = printable_content_type(h);
  }
  // The handle must not keep pointers into this exchange.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (mime != nullptr) curl_mime_free(mime);
  {
    std::lock_guard lock(mu_);
    ++stats_.exchanges;
    stats_.new_connections += static_cast<std::uint64_t>(new_connections);
  }
  // A server that refuses an upload may answer before reading the whole body
  // and leave the rest in the connection; such a connection (like one that
  // failed) is not used again.
  const bool refused_upload = request.multipart != nullptr && (reply.head.status < 200 || reply.head.status > 299);
  // On failure, the handle and its connections are destroyed. On success, it goes back to the
  // pool.
  if (rc != CURLE_OK || refused_upload)
    curl_easy_cleanup(h);
  else
    release(h);

  // A sink stop is not reported as an error, even though rc then holds a write error.
  if (ex.sink_stopped) {
    reply.stopped_by_sink = true;
    return reply;
  }
  if (ex.too_big) {
    reply.body.clear();
    reply.body_error = "reply body is too large";
    return reply;
  }
  // With no status at all, the failure is an IoError. Once a status has arrived, the reply is
  // returned with body_error set.
  if (rc != CURLE_OK) {
    IoError error = transport_error(rc, errbuf);
    if (reply.head.status == 0) return std::unexpected(std::move(error));
    reply.body.clear();
    reply.body_error = std::move(error.message);
  }
  return reply;
}

}  // namespace pelm::tolma
