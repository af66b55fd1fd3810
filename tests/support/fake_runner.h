// A script runner for tests: records every command and answers with the
// queued replies in order, then with a configured output, or fails to start
// like a missing runner.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/commands.h"

namespace pelm::test_support {

class FakeRunner final : public platform::commands::Runner {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    std::string stdin_text;
    bool waited = false;
    // The script a script-runner call carries: the "-e" argument, else the
    // standard input.
    std::string script() const { return args.size() >= 2 && args[0] == "-e" ? args[1] : stdin_text; }
  };

  // Queues the answer of the next waited run: its output and status, or a
  // failure to start.
  void reply(std::string out, int status = 0) {
    std::lock_guard lock(mu_);
    replies_.push_back({false, status, std::move(out)});
  }
  void reply_missing() {
    std::lock_guard lock(mu_);
    replies_.push_back({true, -1, {}});
  }

  Result<platform::commands::Output> run(std::string_view name, const std::vector<std::string>& args,
                                         std::string_view stdin_text) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(name), args, std::string(stdin_text), true});
    Reply r{missing, exit_status, output};
    if (!replies_.empty()) {
      r = std::move(replies_.front());
      replies_.pop_front();
    }
    if (r.missing) return std::unexpected(IoError::other("failed to start: not found"));
    return platform::commands::Output{r.status, r.out};
  }
  Status start(std::string_view name, const std::vector<std::string>& args) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(name), args, {}, false});
    if (missing) return std::unexpected(IoError::other("failed to start: not found"));
    return {};
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The scripts given to the script runner, in order.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.name == platform::commands::kScriptRunner) out.push_back(c.script());
    return out;
  }

  bool missing = false;
  int exit_status = 0;
  std::string output;

 private:
  struct Reply {
    bool missing = false;
    int status = 0;
    std::string out;
  };
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<Reply> replies_;
};

}  // namespace pelm::test_support
