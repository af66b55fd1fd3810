// A tiny HTTP server for tests whose answers a test scripts: every exchange
// is recorded and answered by the test's handler. Used where a reply shape
// cannot come from tolma-server (arbitrary bodies, content types, slow or
// trickling answers). Listens on 127.0.0.1 on an ephemeral port.
//
// Thread-safety: the handler runs on the server's threads; `exchanges()` may
// be read from the test thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelm::test_support {

struct SeenExchange {
  std::string method, path, target, body, content_type;
};

class ScriptedHttp {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit ScriptedHttp(Handler handler) : handler_(std::move(handler)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.path, req.target, req.body, req.get_header_value("Content-Type")});
      }
      handler_(req, res);
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ScriptedHttp() {
    server_.stop();
    thread_.join();
  }
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenExchange> exchanges() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t count(std::string_view path_part) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : seen_) n += e.path.find(path_part) != std::string::npos;
    return n;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenExchange> seen_;
};

}  // namespace pelm::test_support
