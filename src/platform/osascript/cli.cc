/*
 * Runs a script as the script runner's command line would: it collects the script from -e
 * arguments or standard input, parses it, and runs it with a presenter chosen from the
 * environment. The result or error is kept in buffers. helper_main connects this to the real
 * descriptors and writes both buffers only after the run, so nothing is printed while a dialog is
 * showing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/osascript/presenters.h"

namespace pelm::platform::osascript {
namespace {

constexpr std::string_view kProgram = "pelm-osascript";

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// args[0] is the program name. No further argument, or the single argument "-", means the script
// comes from standard input.
bool script_from_stdin(const std::vector<std::string>& args) {
  return args.size() <= 1 || (args.size() == 2 && args[1] == "-");
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int run_cli(const std::vector<std::string>& args, Presenter& presenter, CliIo& io) {
  std::string script;
  if (script_from_stdin(args)) {
    script = io.stdin_text;
  } else {
    bool first = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
      // Any argument other than -e, or a last -e with no statement after it, stops the run with
      // status 1.
      if (args[i] != "-e" || i + 1 >= args.size()) {
        io.err += fmt::format("{}: unsupported argument \"{}\"; use -e STATEMENT or the script on standard input\n",
                              kProgram, args[i]);
        return 1;
      }
      // Each -e adds one line. For example, -e 'set a to "x"' -e 'return a' gives a two-line
      // script.
      script += (first ? "" : "\n") + args[++i];
      first = false;
    }
  }
  auto parsed = parse(script);
  if (!parsed) {
    io.err += fmt::format("{}: {}\n", kProgram, parsed.error().message);
    return 1;
  }
  auto result = run(**parsed, presenter);
  if (!result) {
    io.err += fmt::format("{}: execution error: {} ({})\n", kProgram, result.error().message, result.error().number);
    return 1;
  }
  // When the last statement gives no value, as a notification does, nothing is printed, not even a
  // line feed.
  if (result->kind != Value::Kind::Nothing) io.out += format_result(*result) + "\n";
  return 0;
}

std::unique_ptr<Presenter> presenter_for_environment(commands::Runner& runner, int& tty_fd) {
  // The descriptor is reset first, so the caller closes it only when the terminal branch below
  // opened one.
  tty_fd = -1;
  if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) {
    if (auto zenity = commands::find_executable("zenity")) return zenity_presenter(runner, *zenity);
  }
  // O_NOCTTY keeps this open from making it the controlling terminal, and O_CLOEXEC keeps it out
  // of any child started later.
  tty_fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty_fd >= 0) return terminal_presenter(tty_fd, tty_fd);
  return no_presenter("no display and no terminal to show the dialog on");
}

int helper_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  CliIo io;
  // Standard input is read only when the script comes from there. With -e the input is left
  // unread.
  if (script_from_stdin(args)) io.stdin_text = read_all(STDIN_FILENO);
  int tty = -1;
  auto presenter = presenter_for_environment(*commands::system_runner(), tty);
  const int status = run_cli(args, *presenter, io);
  if (tty >= 0) ::close(tty);
  write_all(STDOUT_FILENO, io.out);
  write_all(STDERR_FILENO, io.err);
  return status;
}

}  // namespace pelm::platform::osascript
