#include "platform/sockets.h"

#include <windows.h>

namespace velloc::platform {

Status set_socket_uninheritable(std::uintptr_t native_handle) {
  // A SOCKET is a kernel handle; clearing its inherit flag keeps it out of CreateProcessW
  // children started with bInheritHandles.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0)) {
    return Error::from_errc(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
  }
  return {};
}

}  // namespace velloc::platform
