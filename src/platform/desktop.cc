#include "platform/desktop.h"

namespace pelm::platform::desktop {

Status open_path(commands::Runner& runner, const std::filesystem::path& path) {
#ifdef __APPLE__
  return runner.start("open", {path.string()});
#else
  return runner.start("xdg-open", {path.string()});
#endif
}

std::optional<std::filesystem::path> self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace pelm::platform::desktop
