#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/paths.h"

namespace velloc::platform {

namespace {

// An environment variable that holds an absolute path. A relative value would make the
// folder depend on the working directory, and the XDG base-directory rules say to ignore it.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

Result<std::filesystem::path> local_data_folder() {
  if (auto xdg = absolute_from_env("XDG_DATA_HOME")) return *std::move(xdg);
  if (auto home = absolute_from_env("HOME")) return *home / ".local" / "share";
  return Error("neither XDG_DATA_HOME nor HOME names an absolute folder");
}

Result<std::filesystem::path> profile_folder() {
  if (auto home = absolute_from_env("HOME")) return *std::move(home);
  return Error("HOME does not name an absolute folder");
}

}  // namespace velloc::platform
