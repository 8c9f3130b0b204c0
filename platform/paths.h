// Where the agent keeps its files: the user's local application-data folder and profile
// folder, as the operating system names them.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace velloc::platform {

// The user's local application-data folder (Windows: the LocalAppData known folder; Linux:
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share). Nothing is created.
// Fails when the OS names no such folder (Linux: neither variable gives an absolute path).
Result<std::filesystem::path> local_data_folder();

// The user's profile (home) folder (Windows: the Profile known folder; Linux: $HOME when it
// is an absolute path). Fails when the OS names none.
Result<std::filesystem::path> profile_folder();

}  // namespace velloc::platform
