// Where the running program file is, so that the tray can find the agent beside itself.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace velloc::platform {

// The absolute path of the running executable (Linux: /proc/self/exe). Fails with the
// system's error when the system cannot tell.
Result<std::filesystem::path> running_executable_path();

}  // namespace velloc::platform
