/*
 * Builds the TLS client context and caches it under the current trust-store variables, so callers
 * share one context until SSL_CERT_FILE or SSL_CERT_DIR changes.
 */
#include "platform/tls.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/ssl/context.hpp>

#include "platform/tls_trust.h"

namespace velloc::platform {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> tls_client_context() {
  // One context per trust-store setting: loading the store costs milliseconds, and tests
  // point SSL_CERT_FILE at their own authority.
  static std::mutex mutex;
  static std::string cached_key;
  static std::shared_ptr<ssl::context> cached;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // Unset and empty both give an empty part; the newline keeps the two apart, so file "a" with no
  // folder gives "a\n" and folder "a" with no file gives "\na".
  std::string key = std::string(file ? file : "") + '\n' + std::string(dir ? dir : "");
  std::lock_guard lock(mutex);
  if (cached && key == cached_key) return cached;
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return Error("setting up TLS", {ec.message()});
    ctx->set_verify_mode(ssl::verify_peer);
    use_system_verifier(ctx->native_handle());
    // Only a finished context is cached; after a failure the old key still differs, so the next
    // call builds again.
    cached = ctx;
    cached_key = std::move(key);
    return ctx;
  } catch (const std::exception& e) {
    return Error("setting up TLS", {e.what()});
  }
}

}  // namespace velloc::platform
