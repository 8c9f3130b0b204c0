/*
 * Reads the /proc/self/exe symlink to get the running executable's path, returning any filesystem
 * error as an Error.
 */
#include "tray/platform/running_exe.h"

#include <system_error>

namespace velloc::platform {

Result<std::filesystem::path> running_executable_path() {
  std::error_code ec;
  // The error_code overload does not throw; any failure is left in ec instead.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_errc(ec);
  return exe;
}

}  // namespace velloc::platform
