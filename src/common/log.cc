/*
 * Keeps one never-freed registry of named loggers that all write into a single distributing sink;
 * install_stream adds the one real output sink to it, so loggers created before that start writing
 * once it is added, and flush pushes out the shared sink.
 */
#include "common/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "common/fatal.h"

namespace pelm::log {
namespace {

struct Registry {
  std::mutex mu;
  // std::less<> lets find take the string_view target without first building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool installed = false;
};

// Never destroyed: worker threads may still log while the process ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

bool colour_wanted() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(spdlog::level::info);
  // Each line at info or above is flushed as it is written, so the file stays current if the
  // process ends abruptly.
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void install_stream(std::FILE* stream, bool colour) {
  Registry& r = registry();
  {
    // The check and the mark happen under the lock, so of two racing calls only one adds the sink.
    std::lock_guard lock(r.mu);
    if (!r.installed) {
      r.installed = true;
      auto file_sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
          stream, colour ? spdlog::color_mode::always : spdlog::color_mode::never);
      file_sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
          "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
      r.sink->add_sink(file_sink);
      return;
    }
  }
  // Reached only by a second call; fatal runs after the lock is released because it logs through
  // get, which takes this same mutex.
  fatal("Unable to install global subscriber");
}

void install(const std::filesystem::path& file) {
  std::FILE* stream = std::fopen(file.c_str(), "a");
  // Falling back to /dev/null still installs a sink, so a later call still ends the process.
  if (stream == nullptr) stream = std::fopen("/dev/null", "w");
  if (stream == nullptr) fatal("cannot open the log file or /dev/null");
  install_stream(stream, colour_wanted());
}

void flush() { registry().sink->flush(); }

}  // namespace pelm::log
