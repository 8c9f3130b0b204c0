// The error value of a failed POSIX call: the OS's text for the errno value, and its code.
#pragma once

#include <cerrno>
#include <system_error>

#include "common/error.h"

namespace velloc::platform {

// `err` defaults to the calling thread's errno, read at the call.
inline Error errno_error(int err = errno) { return Error::from_errc(std::error_code(err, std::system_category())); }

}  // namespace velloc::platform
