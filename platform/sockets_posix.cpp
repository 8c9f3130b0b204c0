#include "platform/sockets.h"
#include "platform/errno_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

Result<bool> loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error();
  // As a server sets it (llama-server does): connections of an earlier server that linger in
  // TIME_WAIT do not keep it from listening, while a socket that listens there, or is bound
  // there without the option, still makes the bind fail.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::close(fd);
  if (bound == 0) return true;
  if (bind_errno == EADDRINUSE) return false;
  return errno_error(bind_errno);
}

}  // namespace velloc::platform
