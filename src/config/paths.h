// Where the application keeps its own files: the application data directory
// (configuration, log, state database) below the user data directory.
#pragma once

#include <filesystem>

#include "obfuscate/obfuscate.h"

namespace pelm::config {

PELM_SCRAMBLED(kUmbrellaDirName, 5, "kelpo");
PELM_SCRAMBLED(kAppDirName, 9, "PelmDrive");
PELM_SCRAMBLED(kLogFileName, 13, "pelmdrive.log");
PELM_SCRAMBLED(kStateDbName, 7, "sync.db");

// The user data directory joined with the umbrella and application folders.
std::filesystem::path app_data_dir();

}  // namespace pelm::config
