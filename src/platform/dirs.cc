/*
 * Finds the home directory from HOME, or else from the password database, and builds the XDG data
 * and configuration directories on it, preferring an absolute XDG variable when one is set.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pelm::platform::dirs {
namespace fs = std::filesystem;

std::optional<fs::path> home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it suggests no size, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

namespace {

fs::path xdg(const char* var, const char* fallback) {
  // Only absolute values are used. A relative value such as "data" is ignored in favour of the
  // home fallback.
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return fs::path(v);
  if (auto h = home()) return *h / fallback;
  return fs::path(".");
}

}  // namespace

fs::path data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }

fs::path config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }

}  // namespace pelm::platform::dirs
