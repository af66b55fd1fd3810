// The HTTP transport of the session client, over libcurl. It keeps a pool of
// easy handles; each handle keeps its live connections between exchanges, so
// consecutive exchanges reuse one TCP/TLS connection instead of paying a new
// handshake. All handles share one TLS session and DNS cache, so a handle
// opened for a second concurrent exchange resumes the TLS session. Certificates and host names are always
// verified against the system trust store, or the bundle named by
// SSL_CERT_FILE (and the directory SSL_CERT_DIR) when set.
//
// Thread-safety: `perform` may be called from any number of threads at once;
// each exchange borrows its own handle for its duration.
// Ownership: the transport owns its handles; a callback given in a request is
// called on the calling thread only, during `perform`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.h"

namespace pelm::tolma {

// A file sent as the one field of a multipart form, read from disk while it
// is sent. `on_data` sees exactly the bytes that went out, in order;
// `on_rewind` is called when the transfer restarts from the beginning.
struct MultipartFile {
  std::string field;
  std::string filename;
  int fd = -1;  // open for reading, positioned at 0; not owned
  std::uint64_t size = 0;
  std::function<void(const char*, std::size_t)> on_data;
  std::function<void()> on_rewind;
  // Bytes read so far; never more than `size` are sent.
  mutable std::uint64_t offset = 0;
};

struct HttpReplyHead {
  long status = 0;
  std::string content_type;  // empty when absent or not printable ASCII
};

struct HttpRequest {
  bool post = false;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST body (unless `multipart`)
  const MultipartFile* multipart = nullptr;
  // Whole-exchange limit; zero for none.
  std::chrono::milliseconds timeout{0};
  // Stall limit: abort when fewer than `stall_bytes_per_second` move during
  // `stall_time`. Zero time for none.
  std::chrono::seconds stall_time{0};
  long stall_bytes_per_second = 0;
  // When set, the reply body goes here piece by piece instead of into
  // HttpReply::body, with the status and headers already known; returning
  // false ends the exchange early (HttpReply::stopped_by_sink).
  std::function<bool(const HttpReplyHead&, std::string_view)> sink;
  // When set, the exchange is abandoned (an IoError) within about 100 ms of
  // this flag turning true, also while the server has not answered yet.
  const std::atomic<bool>* abort = nullptr;
};

struct HttpReply {
  HttpReplyHead head;
  std::string body;
  bool stopped_by_sink = false;  // the sink returned false; the rest was not read
  // Set when the status arrived but the body could not be read whole (cut
  // connection, time-out, too large); `body` is then empty.
  std::optional<std::string> body_error;
};

struct TransportStats {
  std::uint64_t exchanges = 0;
  std::uint64_t new_connections = 0;
};

class HttpTransport {
 public:
  // Bodies collected into memory larger than this fail the exchange.
  static constexpr std::size_t kMaxBodyInMemory = 128u << 20;

  // Nothing when libcurl cannot be initialised.
  static std::unique_ptr<HttpTransport> create();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // One exchange. A failure before any status arrived (no connection, TLS
  // failure, time-out, stall) is an IoError whose message is the transport's
  // text; a failure while reading the body sets HttpReply::body_error. The
  // error kind is TimedOut for time-outs and stalls, NotConnected when no
  // connection could be made, ConnectionReset otherwise.
  Result<HttpReply> perform(const HttpRequest& request);

  TransportStats stats() const;

 private:
  HttpTransport();
  void* acquire();
  void release(void* handle);

  struct Share;
  std::unique_ptr<Share> share_;  // TLS sessions and DNS, shared by all handles
  mutable std::mutex mu_;
  std::vector<void*> idle_;  // CURL* handles with their live connections
  TransportStats stats_;
};

}  // namespace pelm::tolma
