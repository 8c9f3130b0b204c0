#include "platform/files.h"

#include <system_error>

namespace velloc::platform {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace velloc::platform
