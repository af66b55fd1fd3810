// The process-wide log. Every component writes through a logger named after
// its target (the module path, such as "pelm_drive::state"); all loggers share
// one sink, which writes nothing until `install` points it at the log file.
// Lines carry a UTC time stamp, the level, the target and the message; only
// info and above are kept.
//
// Thread-safety: `get` and logging may happen from any thread; `install` runs
// once at start, before worker threads exist.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace pelm::log {

// The logger of a target; cheap to call, the same object for the same name.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Opens `file` for appending (created 0666 before the umask) and makes it the
// destination of every logger; when it cannot be opened the log goes to
// "/dev/null", and when even that fails the process ends. Colour escapes are
// written unless NO_COLOR is set to a non-empty value. A second call ends the
// process with "Unable to install global subscriber".
void install(const std::filesystem::path& file);

// Sends the log to an already open stream (tests and helper processes).
// Same once-only rule as `install`.
void install_stream(std::FILE* stream, bool colour);

void flush();

}  // namespace pelm::log
