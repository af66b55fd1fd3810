// Runs a program as a child process for end-to-end tests: given arguments
// and extra environment, returns its exit status and what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace pelm::test_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out, err;
};

// `env` entries with an empty value are removed from the child's environment.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env = {}) {
  TempDir io;
  const auto out_path = io.path() / "out", err_path = io.path() / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A session of its own: no controlling terminal, so a program that
    // would ask on the terminal (the script runner) cannot stall a test.
    ::setsid();
    for (const auto& [k, v] : env) v.empty() ? ::unsetenv(k.c_str()) : ::setenv(k.c_str(), v.c_str(), 1);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ProcessResult r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  r.out = common::read_file(out_path).value_or("");
  r.err = common::read_file(err_path).value_or("");
  return r;
}

}  // namespace pelm::test_support
