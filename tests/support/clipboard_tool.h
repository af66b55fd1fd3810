// A stand-in clipboard tool: "wl-copy" on PATH and a Wayland display set, so
// the platform picks it and clipboard copies go through the test's runner.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace pelm::test_support {

class FakeClipboardTool {
 public:
  FakeClipboardTool()
      : path_("PATH", bin_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
        display_("WAYLAND_DISPLAY", "wayland-test") {
    const auto tool = bin_.path() / "wl-copy";
    std::ofstream(tool) << "#!/bin/sh\ncat >/dev/null\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  }

 private:
  TempDir bin_;
  ScopedEnv path_, display_;
};

}  // namespace pelm::test_support
