// Socket handles kept from child processes: the agent starts outside programs, which must never
// inherit a connection of ours.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace velloc::platform {

// Marks a native socket handle (a file descriptor on POSIX, a SOCKET on Windows) so that child
// processes do not inherit it: close-on-exec on POSIX, no handle inheritance on Windows.
// Fails with the system's error.
Status set_socket_uninheritable(std::uintptr_t native_handle);

}  // namespace velloc::platform
