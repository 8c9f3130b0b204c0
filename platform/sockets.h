// Socket handles kept from child processes (the agent starts outside programs, which must never
// inherit a connection of ours), and whether a local port is free for a server we start.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace velloc::platform {

// Marks a native socket handle (a file descriptor on POSIX, a SOCKET on Windows) so that child
// processes do not inherit it: close-on-exec on POSIX, no handle inheritance on Windows.
// Fails with the system's error.
Status set_socket_uninheritable(std::uintptr_t native_handle);

// Whether a server could listen on 127.0.0.1:`port` now: true when a bind of that address
// succeeds, false when it is in use (another socket listens there, on 127.0.0.1 or on every
// address, or holds it bound), or the system's error for any other failure (a port reserved for
// privileged programs, for one). The probe socket is closed before it returns; nothing holds
// the port afterwards.
Result<bool> loopback_port_free(std::uint16_t port);

}  // namespace velloc::platform
