#include "platform/sockets.h"

// winsock2.h first: windows.h would otherwise declare the old Winsock over it.
#include <winsock2.h>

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

Result<bool> loopback_port_free(std::uint16_t port) {
  auto wsa_error = [] { return Error::from_errc(std::error_code(::WSAGetLastError(), std::system_category())); };
  // Winsock counts its users: this start and the cleanup below leave the agent's own use alone.
  WSADATA data;
  if (const int started = ::WSAStartup(MAKEWORD(2, 2), &data); started != 0) {
    return Error::from_errc(std::error_code(started, std::system_category()));
  }
  Result<bool> free = true;
  const SOCKET probe = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (probe == INVALID_SOCKET) {
    free = wsa_error();
  } else {
    // No SO_REUSEADDR here: on Windows it would let this bind share a port that another socket
    // listens on, which is what the probe must find.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int err = ::WSAGetLastError();
      // WSAEACCES: a socket holds the port with SO_EXCLUSIVEADDRUSE.
      if (err == WSAEADDRINUSE || err == WSAEACCES) {
        free = false;
      } else {
        free = Error::from_errc(std::error_code(err, std::system_category()));
      }
    }
    ::closesocket(probe);
  }
  ::WSACleanup();
  return free;
}

}  // namespace velloc::platform
