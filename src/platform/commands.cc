/*
 * Starts external programs by name through posix_spawn. run wires the child's stdin and stdout to
 * pipes, feeds stdin from a thread, collects stdout until end of file and waits for the exit
 * status. start discards all three standard streams and reaps the child on a detached thread.
 * Names are found on PATH; the script runner falls back to a helper beside this executable or on
 * PATH.
 */
#include "platform/commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "common/utf8.h"
#include "platform/desktop.h"

// Passed to posix_spawn so that children inherit this process's environment.
extern char** environ;

namespace pelm::platform::commands {
namespace {

// Directories can carry the execute bit too, so a regular file is required as well.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a runner starts for `name`.
std::optional<std::string> resolve(std::string_view name) {
  if (name == kScriptRunner) return script_runner_path();
  return find_executable(name);
}

IoError not_started(std::string_view name, std::string_view why) {
  return IoError::other(fmt::format("failed to start {}: {}", name, why));
}

// The pointers refer into exe and args, which must outlive the spawn. The trailing nullptr ends
// the list as posix_spawn requires.
std::vector<char*> argv_of(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

class SystemRunner final : public Runner {
 public:
  Result<Output> run(std::string_view name, const std::vector<std::string>& args,
                     std::string_view stdin_text) override {
    const auto exe = resolve(name);
    if (!exe) return std::unexpected(not_started(name, "not found"));
    int in_pipe[2], out_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of any other child; the dup2 targets 0 and 1 in the
    // child do not inherit the flag.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(not_started(name, std::strerror(errno)));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return std::unexpected(not_started(name, std::strerror(errno)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // The child's stderr is discarded.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto argv = argv_of(*exe, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe->c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The child's ends were closed just above. If this process still held the write end of
    // out_pipe, the read loop would never see end of file.
    if (rc != 0) {
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return std::unexpected(not_started(name, std::strerror(rc)));
    }
    // Feed stdin from a thread so a child that writes a lot before reading
    // cannot dead-lock against us.
    std::thread feeder([fd = in_pipe[1], text = std::string(stdin_text)] {
      // A child that exits without reading must not end this process with
      // SIGPIPE: block it on this thread and discard it afterwards.
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A failed write, such as one after the child has closed its stdin, stops feeding; the
        // rest of the text is dropped.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
      const timespec zero{};
      // A zero timeout only takes SIGPIPE signals that are already pending on this thread, so they
      // are discarded instead of delivered.
      while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
      }
    });
    Output result;
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file arrives only once every holder of the write end has closed it. A read error
      // ends the loop with the output gathered so far.
      if (n <= 0) break;
      result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    // Joined before waitpid so the stdin pipe is closed and the feeder's fd is released before the
    // child is reaped.
    feeder.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports -1, which run_script_stdin treats as failure like any
    // non-zero status.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  Status start(std::string_view name, const std::vector<std::string>& args) override {
    const auto exe = resolve(name);
    if (!exe) return std::unexpected(not_started(name, "not found"));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto argv = argv_of(*exe, args);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe->c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(not_started(name, std::strerror(rc)));
    // The detached thread reaps the child when it exits so it does not linger as a zombie, while
    // start returns at once.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<Runner> system_runner() {
  static const auto runner = std::make_shared<SystemRunner>();
  return runner;
}

// A name containing '/' is used as given, provided it is executable. Otherwise each PATH entry is
// tried in order, and an empty entry means the current directory. With PATH "/usr/bin::/bin" the
// candidates are /usr/bin/name, ./name, then /bin/name. An unset PATH falls back to a fixed list.
std::optional<std::string> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::string(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Tried in order: the script runner on PATH, the helper beside this executable, then the helper on
// PATH.
std::optional<std::string> script_runner_path() {
  if (auto system = find_executable(kScriptRunner)) return system;
  if (auto self = desktop::self_executable()) {
    const std::string beside = (self->parent_path() / kScriptHelper).string();
    if (is_executable_file(beside)) return beside;
  }
  return find_executable(kScriptHelper);
}

// A start failure or a non-zero exit gives nullopt. Otherwise the output is made valid UTF-8 and
// trimmed of surrounding white space.
std::optional<std::string> run_script_stdin(Runner& runner, std::string_view script) {
  auto r = runner.run(kScriptRunner, {}, script);
  if (!r || r->exit_status != 0) return std::nullopt;
  return std::string(common::trim(common::to_valid_utf8(r->out)));
}

std::string applescript_escape(std::string_view text, bool line_feeds) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n' && line_feeds) out += "\\n";
    else out.push_back(c);
  }
  return out;
}

}  // namespace pelm::platform::commands
