// The TLS client settings that every outgoing connection of the agent shares: the system's
// trust store, peer verification and TLS 1.2 at least.
#pragma once

#include <memory>

#include "common/error.h"

// Only declared: OpenSSL's headers stay in the files that use the context.
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace velloc::platform {

// A client context that verifies peers against the default trust store (as SSL_CERT_FILE and
// SSL_CERT_DIR name it) and refuses anything below TLS 1.2. Host-name checks are per
// connection and left to the caller. The context is built once per value of those two
// variables and shared afterwards; safe to call from any thread. Fails with "setting up TLS"
// when the trust store cannot be loaded.
Result<std::shared_ptr<boost::asio::ssl::context>> tls_client_context();

}  // namespace velloc::platform
