#include <windows.h>
#include <stdlib.h>

#include "platform/environment.h"
#include "platform/windows_support.h"

namespace velloc::platform {

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime keeps its own copy for getenv, the system one for GetEnvironmentVariableW and
  // for children: both change. An empty value removes a variable in the runtime's copy, as
  // Windows has no empty variables there.
  const std::wstring wide_name = win::to_wide(name);
  if (value) {
    const std::wstring wide_value = win::to_wide(*value);
    ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  } else {
    ::_wputenv_s(wide_name.c_str(), L"");
    ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  }
}

}  // namespace velloc::platform
