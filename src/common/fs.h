// File-system helpers shared by every module.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "common/io_error.h"

namespace pelm::common {

// Creates a folder with all missing parents (0777 before the umask).
// Returns false on failure; callers that ignore failures may drop it.
bool create_dirs(const std::filesystem::path& dir);

// Replaces `path` with `bytes` atomically: the bytes go to a temporary file
// in the same folder (a name the sync ignores), are flushed to disk, given
// `mode`, and renamed over the target. A crash leaves either the old or the
// new content, never a truncated file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Reads a whole file. Errors carry the path and the system's text.
Result<std::string> read_file(const std::filesystem::path& path);

// Prefix of the temporary files the program writes beside their targets.
inline constexpr std::string_view kTempPrefix = ".pelm-tmp-";

}  // namespace pelm::common
