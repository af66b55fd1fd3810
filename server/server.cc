/*
 * Runs the HTTP or HTTPS listener and binds each URL route to a Service or Gateway call. start
 * builds the httplib server, installs the route groups, binds the port and runs the accept loop on
 * its own thread, with an optional periodic disk-scan thread. stop winds these down in reverse.
 * Handlers refer to the one Service owned by TolmaServer, and most give a queued test fault the
 * chance to answer first. Session routes take the session id from the first regex group, while
 * downloads and gateway links decode their paths from the raw request target.
 */
#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <fstream>

#include "common/log.h"
#include "gateway.h"
#include "protocol_plain.h"
#include "thread_pool.h"
#include "xml_reply.h"

namespace fs = std::filesystem;

namespace tolma_server {
namespace {

// Sync request bodies are read into memory up to 64 MiB; a larger body gets 413.
constexpr std::size_t kMaxRequestBody = 64u << 20;
// Downloads below 1 MiB are read whole into the response; larger ones are streamed piece by piece.
constexpr std::uint64_t kStreamThreshold = 1u << 20;

// Route patterns are regexes, so protocol path pieces are escaped; otherwise a "." in a segment
// would match any character.
std::string regex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The dead-session body is the mark wrapped in the request open and close texts. The upload and
// download routes send it with status 550.
std::string dead_body(std::string_view mark) {
  return std::string(proto::REQUEST_OPEN) + std::string(mark) + std::string(proto::REQUEST_CLOSE);
}

void send(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(a.body, a.content_type.c_str());
}

// Reads a whole (small) body through the content reader, at most `limit` bytes.
bool read_small_body(const httplib::ContentReader& reader, std::size_t limit, std::string* out) {
  bool too_big = false;
  reader([&](const char* data, std::size_t n) {
    // Once the limit is passed nothing more is appended, so out holds at most limit bytes even
    // though the reader runs to the end.
    if (out->size() + n > limit) {
      too_big = true;
      return true;  // keep draining so the client gets the answer
    }
    out->append(data, n);
    return true;
  });
  return !too_big;
}

// Applies a queued fault to this exchange. True when the fault produced the
// whole answer (status, body or a dropped connection).
bool apply_fault(Service& service, ExchangeKind kind, httplib::Response& res) {
  auto fault = service.faults().take(kind);
  if (!fault) return false;
  if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault->drop) {
    // The headers go out, then the connection closes before any body.
    res.set_chunked_content_provider("text/xml", [](std::size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (fault->status != 0) {
    res.status = fault->status;
    res.set_content(fault->body, "text/xml");
    return true;
  }
  // A fault with neither drop nor status, for example a delay alone, still lets the normal handler
  // answer, only later.
  return false;
}

}  // namespace

TolmaServer::TolmaServer(ServerOptions options) {
  // Either TLS option on its own turns TLS on, so start can report the missing half instead of
  // serving plain HTTP.
  tls_ = !options.tls_cert.empty() || !options.tls_key.empty();
  // options is moved into Service, so all later reads go through service_->options().
  service_ = std::make_unique<Service>(std::move(options));
}

TolmaServer::~TolmaServer() { stop(); }

std::string TolmaServer::url() const {
  std::string host = service_->options().listen;
  // A wildcard listen address cannot be dialed, so the URL uses loopback of the same family. IPv6
  // literals get brackets, as URLs require.
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::expected<int, std::string> TolmaServer::start() {
  const auto& opt = service_->options();
  if (tls_) {
    if (opt.tls_cert.empty() || opt.tls_key.empty())
      return std::unexpected("TLS needs both a certificate and a key");
    auto ssl = std::make_unique<httplib::SSLServer>(opt.tls_cert.c_str(), opt.tls_key.c_str());
    if (!ssl->is_valid()) return std::unexpected("cannot load the TLS certificate or key");
    http_ = std::move(ssl);
  } else {
    http_ = std::make_unique<httplib::Server>();
  }
  // Parked long polls hold a thread each; the pool grows for them and
  // shrinks again when they are gone.
  http_->new_task_queue = [] { return new GrowingThreadPool(8, 4096); };
  http_->set_keep_alive_max_count(100000);
  http_->set_keep_alive_timeout(30);
  http_->set_read_timeout(30);
  http_->set_write_timeout(30);
  http_->set_tcp_nodelay(true);
  install_routes();
  install_event_routes();
  // Hub and admin routes exist only when enabled; the gateway group decides for itself which of
  // its routes to add.
  if (opt.hub) install_hub_routes();
  install_gateway_routes();
  if (!opt.admin_token.empty()) install_admin_routes();
  // Port 0 asks for any free port and uses the one bound. A fixed port becomes -1 when binding
  // fails, so both cases reach the port <= 0 check.
  int port = opt.port == 0 ? http_->bind_to_any_port(opt.listen)
                           : (http_->bind_to_port(opt.listen, opt.port) ? opt.port : -1);
  if (port <= 0) return std::unexpected("cannot listen on " + opt.listen + ":" + std::to_string(opt.port));
  port_ = port;
  // loop_ended is shared with the thread, so the wait below also ends when listen_after_bind
  // returns or throws before is_running ever turned true.
  auto loop_ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, loop_ended] {
    try {
      http_->listen_after_bind();
    } catch (const std::exception& e) {
      pelm::log::get("tolma_server")->error("server loop ended: {}", e.what());
    }
    loop_ended->store(true);
  });
  // A stop() before the listener loop runs would leave the loop running
  // afterwards; the server counts as started only once it accepts.
  while (!http_->is_running() && !loop_ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A zero interval disables the scan thread; it starts only once the listener is running.
  if (opt.disk_scan_interval.count() > 0) scan_thread_ = std::thread([this] { run_disk_scan(); });
  return port_;
}

void TolmaServer::stop() {
  {
    // The flag is set under scan_mu_ so that the scan thread's wait predicate cannot miss the
    // wake-up.
    std::lock_guard lock(scan_mu_);
    scan_stop_ = true;
  }
  scan_cv_.notify_all();
  // The scan thread is joined first, so no scan is still running while the listener shuts down.
  if (scan_thread_.joinable()) scan_thread_.join();
  // Parked polls answer first, so the listener's threads can finish.
  service_->events().shutdown();
  // http_ is still null when start never ran, and the destructor calls stop regardless.
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void TolmaServer::run_disk_scan() {
  const auto interval = service_->options().disk_scan_interval;
  // The lock is held only for the stop check and the wait. Each round runs unlocked so that stop
  // can set the flag meanwhile.
  std::unique_lock lock(scan_mu_);
  while (!scan_stop_) {
    lock.unlock();
    try {
      // Expired sessions are dropped before each disk scan. An exception from either is logged and
      // the loop carries on.
      service_->drop_expired_sessions();
      service_->scan_disk();
    } catch (const std::exception& e) {
      pelm::log::get("tolma_server")->error("disk scan failed: {}", e.what());
    }
    lock.lock();
    // The wait ends early when stop sets the flag; otherwise it ends after one interval.
    scan_cv_.wait_for(lock, interval, [this] { return scan_stop_; });
  }
}

void TolmaServer::install_routes() {
  Service& svc = *service_;
  // The session id is the first capture: letters and digits right after the session path.
  const std::string session = regex_escape(proto::SESSION_PATH) + "([A-Za-z0-9]+)";

  http_->Post(std::string(proto::LOGIN_PATH),
              [&svc](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                std::string body;
                if (!read_small_body(reader, 64 * 1024, &body))
                  return send(res, {413, error_reply("1", "login form is too large")});
                if (apply_fault(svc, ExchangeKind::Login, res)) return;
                send(res, svc.login(body));
              });

  http_->Post(session + regex_escape(proto::SYNC_SUFFIX),
              [&svc](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                std::string body;
                if (!read_small_body(reader, kMaxRequestBody, &body))
                  return send(res, {413, error_reply("1", "request is too large")});
                if (apply_fault(svc, ExchangeKind::Request, res)) return;
                send(res, svc.request(req.matches[1], body));
              });

  http_->Post(session + regex_escape(proto::UPLOAD_SEGMENT) + "([^/]+)",
              [&svc](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                // Unlike login, the fault here comes before any session check or body read.
                if (apply_fault(svc, ExchangeKind::Upload, res)) return;
                auto s = svc.live_session(req.matches[1]);
                if (!s) return send(res, {550, dead_body(proto::DEAD_MARK_2)});
                auto target = svc.upload_target(*s, req.matches[2]);
                if (!target) return send(res, target.error());
                if (!req.is_multipart_form_data())
                  return send(res, {400, error_reply("1", "malformed multipart body")});
                // The body goes to the target plus ".part" and is renamed onto the target only
                // when complete, so a failed upload never leaves a partial file at the target
                // itself.
                fs::path part = target->string() + ".part";
                int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd < 0) return send(res, {500, error_reply("1", "cannot stage the upload")});
                const std::uint64_t limit = svc.options().max_upload;
                bool in_file = false, saw_file = false, too_large = false, write_failed = false;
                std::uint64_t total = 0;
                bool ok = reader(
                    [&](const httplib::MultipartFormData& field) {
                      // Each multipart header resets in_file. Only data of the field with the
                      // upload part name is stored; other fields are read and ignored.
                      in_file = field.name == proto::UPLOAD_PART_NAME;
                      // Returning false stops the reader, so ok becomes false and the reply calls
                      // the body malformed.
                      if (in_file && saw_file) return false;  // one file per upload
                      saw_file = saw_file || in_file;
                      return true;
                    },
                    [&](const char* data, std::size_t n) {
                      if (!in_file || too_large || write_failed) return true;
                      total += n;
                      // total is raised before the check. With limit 10, a 6-byte chunk followed
                      // by a 5-byte chunk makes total 11 and sets too_large; the 6 bytes already
                      // written are removed with the part file below.
                      if (total > limit) {
                        too_large = true;  // drained, not stored
                        return true;
                      }
                      while (n > 0) {
                        // write may take fewer bytes than asked, so the loop moves data forward
                        // until the whole chunk is written.
                        ssize_t w = ::write(fd, data, n);
                        if (w <= 0) {
                          write_failed = true;
                          return true;
                        }
                        data += w;
                        n -= static_cast<std::size_t>(w);
                      }
                      return true;
                    });
                ::close(fd);
                std::error_code ec;
                // Every failure removes the part file. The reply checks for too large first, then
                // a write failure, then tells a malformed body from a missing file part.
                if (!ok || !saw_file || too_large || write_failed) {
                  fs::remove(part, ec);
                  if (too_large)
                    return send(res, {413, error_reply("1", "upload is " + std::string(proto::ERR_TOO_LARGE) +
                                                                " (limit " + std::to_string(limit) + " bytes)")});
                  if (write_failed) return send(res, {500, error_reply("1", "cannot stage the upload")});
                  return send(res, {400, error_reply("1", ok ? "upload lacks its file part" : "malformed multipart body")});
                }
                fs::rename(part, *target, ec);
                if (ec) return send(res, {500, error_reply("1", "cannot stage the upload")});
                // The reply echoes the upload id from the URL and the number of bytes stored.
                send(res, {200, ok_reply("upload", "1", xml_attr(proto::UPLOAD_ID_ATTR, req.matches[2].str()) +
                                                            xml_attr(proto::SIZE_ATTR, std::to_string(total)))});
              });

  http_->Get(session + regex_escape(proto::DOWNLOAD_SEGMENT) + "(.+)",
             [&svc](const httplib::Request& req, httplib::Response& res) {
               if (apply_fault(svc, ExchangeKind::Download, res)) return;
               auto s = svc.live_session(req.matches[1]);
               if (!s) return send(res, {550, dead_body(proto::DEAD_MARK_2)});
               // The path comes from the raw target: each component decoded once.
               std::string_view target = req.target;
               // The query is cut off before decoding, so an encoded "?" inside the path stays
               // part of the name.
               target = target.substr(0, target.find('?'));
               auto at = target.find(proto::DOWNLOAD_SEGMENT);
               // Everything after the download segment in the raw target is the path, decoded
               // exactly once here.
               auto path = percent_decode(target.substr(at + proto::DOWNLOAD_SEGMENT.size()));
               if (!path) return send(res, {400, error_reply("1", "bad percent-encoding in path")});
               auto file = svc.download(*s, *path);
               if (!file) return send(res, file.error());
               if (file->size < kStreamThreshold) {
                 std::ifstream in(file->file, std::ios::binary);
                 std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                 // A stream that failed only by reaching the end is fine; any other failure is a
                 // read error.
                 if (!in && !in.eof()) return send(res, {500, error_reply("1", "cannot read the file")});
                 res.set_content(std::move(bytes), file->content_type.c_str());
                 return;
               }
               // The stream is shared with the provider, which httplib keeps and calls later, once
               // per piece.
               auto in = std::make_shared<std::ifstream>(file->file, std::ios::binary);
               res.set_content_provider(
                   file->size, file->content_type.c_str(),
                   [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                     char buf[64 * 1024];
                     // Each call seeks to the offset httplib asks for and reads at most 64 KiB. A
                     // read of zero bytes or a failed sink write returns false, which ends the
                     // response.
                     in->seekg(static_cast<std::streamoff>(offset));
                     in->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
                     auto n = in->gcount();
                     return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
                   });
             });
}

void TolmaServer::install_event_routes() {
  Service& svc = *service_;
  const std::string session = regex_escape(proto::SESSION_PATH) + "([A-Za-z0-9]+)";
  // The optional slash lets the session URL be written with or without it. ackSeq and maxWait go
  // to Service as raw text, empty when absent.
  http_->Get(session + "/?", [&svc](const httplib::Request& req, httplib::Response& res) {
    if (apply_fault(svc, ExchangeKind::Poll, res)) return;
    send(res, svc.poll(req.matches[1], req.get_param_value("ackSeq"), req.get_param_value("maxWait")));
  });
}

void TolmaServer::install_hub_routes() {
  Service& svc = *service_;
  const std::string base(proto::HUB_PATH);
  http_->Get(base + std::string(proto::HUB_PROBE), [&svc](const httplib::Request&, httplib::Response& res) {
    if (apply_fault(svc, ExchangeKind::Hub, res)) return;
    // The probe answers with a fixed JSON status and makes no Service call.
    send(res, {200, "{\"status\":\"ok\"}", "application/json"});
  });
  // post is used only during setup. Each route it adds copies the member pointer and calls that
  // Service member with the raw body.
  auto post = [&](std::string_view endpoint, Answer (Service::*call)(std::string_view)) {
    http_->Post(base + std::string(endpoint), [&svc, call](const httplib::Request& req, httplib::Response& res) {
      if (apply_fault(svc, ExchangeKind::Hub, res)) return;
      send(res, (svc.*call)(req.body));
    });
  };
  post(proto::HUB_REGISTER, &Service::hub_register);
  post(proto::HUB_ACK, &Service::hub_ack);
  post(proto::HUB_UNREGISTER, &Service::hub_unregister);
}

void TolmaServer::install_gateway_routes() {
  // The Gateway is held by shared pointer in each lambda, so it lives as long as the routes that
  // use it.
  auto gw = std::make_shared<Gateway>(*service_);
  // Public links are part of the server's file access, not of the gateway.
  const std::string public_link = regex_escape(proto::PUBLIC_LINK_SEP) + "([^/]+)" +
                                  regex_escape(proto::PUBLIC_LINK_PATH) + "([^/]+)/([^/]+)";
  http_->Get(public_link, [gw](const httplib::Request& req, httplib::Response& res) {
    send(res, gw->public_link(req.matches[1].str(), req.matches[2].str(), req.matches[3].str()));
  });
  // Public links are served even with the gateway option off; everything below needs the option.
  if (!service_->options().gateway) return;
  http_->Get(std::string(proto::GATEWAY_PROBE_PATH), [](const httplib::Request&, httplib::Response& res) {
    send(res, {200, std::string(proto::GATEWAY_PROBE_MARK) + "\n", "text/plain"});
  });
  // The link path is taken from the raw target, each piece decoded once.
  auto target_of = [](const httplib::Request& req) {
    std::string_view t = req.target;
    t = t.substr(0, t.find('?'));
    // The route matches only below the gateway prefix, so its length is cut from the front of the
    // raw, still-encoded target.
    return std::string(t.substr(proto::GATEWAY_PATH.size()));
  };
  const std::string links = regex_escape(proto::GATEWAY_PATH) + "(.+)";
  http_->Get(links, [gw, target_of](const httplib::Request& req, httplib::Response& res) {
    send(res, gw->get(target_of(req), req.get_param_value("format")));
  });
  auto put = [gw, target_of](const httplib::Request& req, httplib::Response& res) {
    // A multipart body becomes a file upload, skipping parts without a file name. Any other body
    // goes to put whole.
    if (req.is_multipart_form_data()) {
      std::vector<UploadedFile> files;
      for (const auto& [field, f] : req.files)
        if (!f.filename.empty()) files.push_back({f.filename, f.content});
      return send(res, gw->upload(target_of(req), files));
    }
    send(res, gw->put(target_of(req), req.body));
  };
  // POST and PUT share one handler.
  http_->Post(links, put);
  http_->Put(links, put);
}

}  // namespace tolma_server
