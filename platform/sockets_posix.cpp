#include "platform/sockets.h"
#include "platform/errno_error.h"

#include <fcntl.h>

#include <cerrno>

namespace velloc::platform {

Status set_socket_uninheritable(std::uintptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return errno_error();
  }
  return {};
}

}  // namespace velloc::platform
