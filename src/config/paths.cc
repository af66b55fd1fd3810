/*
 * Builds the application data directory below the user data directory.
 */
#include "config/paths.h"

#include "platform/dirs.h"

namespace pelm::config {

std::filesystem::path app_data_dir() {
  return platform::dirs::data_dir() / kUmbrellaDirName.str() / kAppDirName.str();
}

}  // namespace pelm::config
