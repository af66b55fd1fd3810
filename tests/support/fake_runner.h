// A script runner for tests: records every command and answers with a
// configured output, or fails to start like a missing runner.
#pragma once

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

  bool missing = false;
  int exit_status = 0;
  std::string output;

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace pelm::test_support
