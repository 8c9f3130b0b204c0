// Process-wide set-up of the TLS library, done once before anything uses it.
#pragma once

#include "common/error.h"

namespace velloc::platform {

// Sets OpenSSL up for this process; call once at start-up, before any thread is started.
// Windows: no configuration file is read, whatever OpenSSL's built-in folder or OPENSSL_CONF
// holds. POSIX: nothing to do; OpenSSL reads the system's configuration on first use, as
// every other program there does. Fails with "setting up TLS".
Status init_tls_library();

}  // namespace velloc::platform
