// A script runner for tests: records every command and answers the waited
// runs with the queued replies in order, then with a configured output, or
// fails to start like a missing runner.
#pragma once

#include <algorithm>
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
  // failure to start. `reply_script` answers only the next run of the
  // script runner, so other commands (a clipboard tool) may run in between.
  void reply(std::string out, int status = 0) { queue({"", false, status, std::move(out)}); }
  void reply_missing() { queue({"", true, -1, {}}); }
  void reply_script(std::string out, int status = 0) {
    queue({std::string(platform::commands::kScriptRunner), false, status, std::move(out)});
  }

  Result<platform::commands::Output> run(std::string_view name, const std::vector<std::string>& args,
                                         std::string_view stdin_text) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(name), args, std::string(stdin_text), true});
    Reply r{std::string(name), missing, exit_status, output};
    const auto queued =
        std::ranges::find_if(replies_, [&](const Reply& q) { return q.command.empty() || q.command == name; });
    if (queued != replies_.end()) {
      r = std::move(*queued);
      replies_.erase(queued);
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
  // The scripts given to the script runner, in order; `waited_scripts`
  // leaves out the started ones (notifications).
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.name == platform::commands::kScriptRunner) out.push_back(c.script());
    return out;
  }
  std::vector<std::string> waited_scripts() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.name == platform::commands::kScriptRunner && c.waited) out.push_back(c.script());
    return out;
  }

  bool missing = false;
  int exit_status = 0;
  std::string output;

 private:
  struct Reply {
    std::string command;  // empty: any command
    bool missing = false;
    int status = 0;
    std::string out;
  };
  void queue(Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<Reply> replies_;
};

}  // namespace pelm::test_support
