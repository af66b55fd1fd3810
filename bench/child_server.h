// tolma-server in a forked child process on a temporary data directory, for
// benchmarks whose figures must be the client's alone (CPU time, memory).
// The child is forked before the benchmark starts threads of its own; it
// stops on SIGTERM when the object goes away and the directory is removed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "server.h"

namespace pelm::bench {

class ChildServer {
 public:
  // `adjust` may change the options (accounts, switches) before the start.
  explicit ChildServer(std::function<void(tolma_server::ServerOptions&)> adjust = {}) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelm-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      sigset_t stop;
      sigemptyset(&stop);
      sigaddset(&stop, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &stop, nullptr);
      tolma_server::ServerOptions opt;
      opt.data_dir = dir_ / "data";
      if (adjust) adjust(opt);
      int port = 0;
      {
        tolma_server::TolmaServer server(opt);
        port = server.start().value_or(0);
        if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        int sig = 0;
        sigwait(&stop, &sig);
        server.stop();
      }
      _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(fds[0]);
  }
  ~ChildServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path files_of(const std::string& account) const {
    return dir_ / "data" / "accounts" / account / "files";
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pelm::bench
