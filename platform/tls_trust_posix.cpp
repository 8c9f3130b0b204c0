#include "platform/tls_trust.h"

namespace velloc::platform {

void use_system_verifier(SSL_CTX* /*ctx*/) {}

}  // namespace velloc::platform
