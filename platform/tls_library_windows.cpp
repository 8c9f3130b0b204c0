#include "platform/tls_library.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>

namespace velloc::platform {

Status init_tls_library() {
  // Windows has no openssl.cnf of its own: a file on OpenSSL's built-in path comes from another
  // program or from whoever could create that folder, and a configuration can make the library
  // load a provider DLL of its choosing or refuse every handshake. Everything the agent needs
  // of TLS is set in code. Once set up this way, a later implicit set-up reads no file either.
  if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1) return {};
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return Error("setting up TLS", {text.data()});
}

}  // namespace velloc::platform
