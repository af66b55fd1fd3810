// Every test process runs with data and configuration directories of its
// own, so nothing a test does (session files, configuration, logs) lands in
// the home directory of the person running the tests.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

class IsolatedDirs : public testing::Environment {
 public:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "pelm-xdg-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    root_ = templ;
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

[[maybe_unused]] testing::Environment* const kIsolatedDirs = testing::AddGlobalTestEnvironment(new IsolatedDirs);

}  // namespace
