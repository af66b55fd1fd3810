// tolma-server in-process: the HTTP binding of the Service (service.h). A test
// constructs it with options (data directory, accounts, optional admin token,
// TLS files, clock), calls start() to listen on the given or an ephemeral port,
// and stop() (or the destructor) to end it cleanly. The same test controls as
// the /_admin/ API are plain calls on service().
//
// Thread-safety: start() and stop() are called from one controlling thread;
// requests are served on the server's own thread pool; service() may be used
// from any thread.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service.h"

namespace httplib {
class Server;
}

namespace tolma_server {

class TolmaServer {
 public:
  // Opens (or creates) the data directory and the accounts of the options.
  // Throws MetaError when the metadata database cannot be opened.
  explicit TolmaServer(ServerOptions options);
  ~TolmaServer();
  TolmaServer(const TolmaServer&) = delete;
  TolmaServer& operator=(const TolmaServer&) = delete;

  // Binds and starts serving; returns the port or why it could not.
  std::expected<int, std::string> start();
  // Stops accepting, ends open exchanges and joins the serving thread.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string url() const;
  Service& service() { return *service_; }

 private:
  void install_routes();
  void install_event_routes();
  void install_hub_routes();
  void install_gateway_routes();
  void install_admin_routes();
  void run_disk_scan();
  std::unique_ptr<Service> service_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::thread scan_thread_;
  std::mutex scan_mu_;
  std::condition_variable scan_cv_;
  bool scan_stop_ = false;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace tolma_server
