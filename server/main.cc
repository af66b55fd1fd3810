// tolma-server: the development and test server as a process. Parses the
// command line, starts the in-process server, prints the URL on the first line
// of standard output and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "common/log.h"
#include "server.h"

namespace {

// Exits with status 2 for any command-line problem, keeping 1 for failures to start or run.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "tolma-server: " << problem << "\n"
            << "usage: tolma-server --data DIR [--listen 127.0.0.1] [--port N] [--port-file FILE]\n"
               "                    [--user NAME:PASSWORD[:REAL NAME]]... [--admin-token TOKEN]\n"
               "                    [--no-hub] [--no-gateway] [--no-mailbox-events]\n"
               "                    [--tls-cert FILE --tls-key FILE] [--max-upload BYTES]\n"
               "                    [--session-idle SECONDS]\n";
  std::exit(2);
}

// Accepts only text that parses completely as T: "80x" is rejected because parsing stops at x, and
// a value out of T's range fails with an error code; both end in usage.
template <typename T>
T number(std::string_view text, const char* option) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) usage(std::string("bad number for ") + option);
  return value;
}

// Splits at the first two colons: "bob:pw:Bob B" gives name bob, password pw and real name "Bob
// B", and any later colons stay in the real name. With one colon the real name stays empty, and a
// missing or leading colon is rejected.
tolma_server::InitialUser parse_user(std::string_view arg) {
  auto first = arg.find(':');
  if (first == std::string_view::npos || first == 0) usage("--user needs NAME:PASSWORD[:REAL NAME]");
  tolma_server::InitialUser u;
  u.name = arg.substr(0, first);
  std::string_view rest = arg.substr(first + 1);
  auto second = rest.find(':');
  u.password = rest.substr(0, second);
  if (second != std::string_view::npos) u.real_name = rest.substr(second + 1);
  if (!tolma_server::valid_account_name(u.name)) usage("bad account name " + u.name);
  return u;
}

}  // namespace

int main(int argc, char** argv) {
  tolma_server::ServerOptions opt;
  std::string port_file;
  bool have_data = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the next argument as this option's value, advancing i so the loop skips it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--data") { opt.data_dir = value(); have_data = true; }
    else if (arg == "--listen") opt.listen = value();
    else if (arg == "--port") opt.port = number<int>(value(), "--port");
    else if (arg == "--port-file") port_file = value();
    else if (arg == "--user") opt.users.push_back(parse_user(value()));
    else if (arg == "--admin-token") opt.admin_token = value();
    else if (arg == "--no-hub") opt.hub = false;
    else if (arg == "--no-gateway") opt.gateway = false;
    else if (arg == "--no-mailbox-events") opt.mailbox_events = false;
    else if (arg == "--tls-cert") opt.tls_cert = value();
    else if (arg == "--tls-key") opt.tls_key = value();
    else if (arg == "--max-upload") opt.max_upload = number<std::uint64_t>(value(), "--max-upload");
    else if (arg == "--session-idle") opt.session_idle = std::chrono::seconds(number<long>(value(), "--session-idle"));
    else usage("unknown option " + std::string(arg));
  }
  if (!have_data) usage("--data is required");
  // The range check allows 0; the number written to the port file is the one start() returns, not
  // the option.
  if (opt.port < 0 || opt.port > 65535) usage("--port out of range");
  if (opt.session_idle.count() <= 0) usage("--session-idle must be positive");

  pelm::log::install_stream(stderr, false);

  // Block the stop signals before threads start, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Ignoring SIGPIPE turns writes to closed connections into errors instead of terminating the
  // process.
  signal(SIGPIPE, SIG_IGN);

  try {
    tolma_server::TolmaServer server(std::move(opt));
    auto port = server.start();
    if (!port) {
      std::cerr << "tolma-server: " << port.error() << "\n";
      return 1;
    }
    std::cout << "listening on " << server.url() << std::endl;
    // The port file comes last and appears whole (written aside, renamed), so
    // a script that waits for it finds the server serving and the line printed.
    if (!port_file.empty()) {
      std::string tmp = port_file + ".tmp";
      std::ofstream(tmp) << *port << "\n";
      std::filesystem::rename(tmp, port_file);
    }
    int sig = 0;
    // Blocks until one of the two blocked stop signals arrives, then stops the server before
    // leaving the try block.
    sigwait(&stop_signals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    // Exceptions from constructing, starting or stopping the server end the process with status 1.
    std::cerr << "tolma-server: " << e.what() << "\n";
    return 1;
  }
  // The log is flushed only on this normal path; the error returns above leave without it.
  pelm::log::flush();
  return 0;
}
