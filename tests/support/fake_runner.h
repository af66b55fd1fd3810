// A script runner for tests: records every command and answers with a
// configured output, or fails to start like a missing runner. Waited runs of
// the script runner take their answers from `script_replies` first, in
// order, so a test can play a whole dialog sequence.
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
  };

  Result<platform::commands::Output> run(std::string_view name, const std::vector<std::string>& args,
                                         std::string_view stdin_text) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(name), args, std::string(stdin_text), true});
    if (missing) return std::unexpected(IoError::other("failed to start: not found"));
    if (name == platform::commands::kScriptRunner && !script_replies.empty()) {
      auto reply = script_replies.front();
      script_replies.pop_front();
      return reply;
    }
    return platform::commands::Output{exit_status, output};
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

  // Queues the answer of the next script run (exit status 1: cancelled).
  void reply(std::string out, int status = 0) {
    std::lock_guard lock(mu_);
    script_replies.push_back({status, std::move(out)});
  }
  // The texts of the scripts run and waited for so far (standard input or
  // the "-e" argument); started notifications are not among them.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      if (c.name != platform::commands::kScriptRunner || !c.waited) continue;
      out.push_back(c.args.size() >= 2 && c.args[0] == "-e" ? c.args[1] : c.stdin_text);
    }
    return out;
  }

  bool missing = false;
  int exit_status = 0;
  std::string output;
  std::deque<platform::commands::Output> script_replies;  // guarded by mu_ while tests run

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace pelm::test_support
