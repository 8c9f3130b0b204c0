/*
 * Does no process-wide TLS set-up: OpenSSL configures itself on first use.
 */
#include "platform/tls_library.h"

namespace velloc::platform {

Status init_tls_library() { return {}; }

}  // namespace velloc::platform
