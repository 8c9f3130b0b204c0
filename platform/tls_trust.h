// Who judges a TLS peer's certificate chain: OpenSSL against its own trust store, or the
// system's certificate verifier where the system has one of its own (Windows).
#pragma once

#include <openssl/ssl.h>

namespace velloc::platform {

// Makes `ctx` verify peers' chains the system's way. Windows: the system's chain engine
// checks the chain for server authentication with the SSL policy (the certificate stores of
// the current user and the machine, their distrust lists, intermediates fetched as the
// system does), unless SSL_CERT_FILE or SSL_CERT_DIR is set, which keeps OpenSSL's check
// against the named store as elsewhere. Host names and addresses set on a connection
// (SSL_set1_host, X509_VERIFY_PARAM_set1_ip_asc) are still checked with OpenSSL's rules. The
// verdict runs inside the handshake, on the caller's thread. POSIX: nothing to do, OpenSSL's
// default store is the system's.
void use_system_verifier(SSL_CTX* ctx);

}  // namespace velloc::platform
