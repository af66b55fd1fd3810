// Collects the log lines (message text only) written while it exists, for
// tests that check what a component reports.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/log.h"

namespace pelm::test_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
    if (auto d = dist()) d->add_sink(sink_);
  }
  ~LogCapture() {
    if (auto d = dist()) d->remove_sink(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  // The number of lines containing `text`.
  std::size_t count(std::string_view text) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  bool has(std::string_view text) const { return count(text) > 0; }

 private:
  // Every logger writes into one shared distributing sink.
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> dist() {
    const auto& sinks = log::get("pelm_drive")->sinks();
    return sinks.empty() ? nullptr : std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(sinks.front());
  }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace pelm::test_support
