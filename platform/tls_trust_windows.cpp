#include "platform/tls_trust.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <vector>

// After OpenSSL: wincrypt.h defines X509_NAME and friends as macros, which OpenSSL's own
// headers undo only when they come later. Nothing below names those types.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>  // the SECURITY_FLAG_* checks of the SSL policy

namespace velloc::platform {

namespace {

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
struct CertFreer {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using StorePtr = std::unique_ptr<void, StoreCloser>;
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFreer>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

std::vector<unsigned char> der_of(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(n));
  unsigned char* out = der.data();
  if (i2d_X509(cert, &out) != n) return {};
  return der;
}

// The nearest OpenSSL verdict for the chain engine's, so that logs and callers that read the
// verify result see a familiar reason.
int openssl_error_for(DWORD error) {
  switch (static_cast<HRESULT>(error)) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case TRUST_E_BASIC_CONSTRAINTS:
      return X509_V_ERR_INVALID_CA;
    default:
      return X509_V_ERR_CERT_REJECTED;
  }
}

// The chain faults that fail a TLS server's chain, as the policy's error for each. Revocation
// that could not be checked is not among them: no revocation check is asked for.
DWORD trust_status_error(DWORD status) {
  struct Fault {
    DWORD bits;
    HRESULT error;
  };
  static constexpr Fault kFaults[] = {
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST},
      {CERT_TRUST_IS_REVOKED, CERT_E_REVOKED},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
      {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
      {CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_CYCLIC, CERT_E_CHAINING},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
      {CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS,
       CERT_E_INVALID_POLICY},
  };
  for (const Fault& f : kFaults) {
    if (status & f.bits) return static_cast<DWORD>(f.error);
  }
  return 0;
}

// The chain engine's verdict on `leaf` with the peer's other certificates as candidate
// intermediates: 0 for a chain that is good for server authentication, else the policy's error.
DWORD chain_engine_verdict(X509* leaf, STACK_OF(X509)* offered) {
  const std::vector<unsigned char> leaf_der = der_of(leaf);
  if (leaf_der.empty()) return static_cast<DWORD>(CERT_E_MALFORMED);
  CertPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, leaf_der.data(),
                                            static_cast<DWORD>(leaf_der.size())));
  if (!cert) return static_cast<DWORD>(CERT_E_MALFORMED);

  // The peer's intermediates go in a store of their own, searched only for this chain: they
  // can complete a path but never become trusted.
  StorePtr offered_store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!offered_store) return GetLastError();
  const int count = offered == nullptr ? 0 : sk_X509_num(offered);
  for (int i = 0; i < count; ++i) {
    X509* other = sk_X509_value(offered, i);
    if (other == leaf) continue;
    const std::vector<unsigned char> der = der_of(other);
    if (der.empty()) continue;
    CertAddEncodedCertificateToStore(static_cast<HCERTSTORE>(offered_store.get()), X509_ASN_ENCODING,
                                     der.data(), static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_USE_EXISTING, nullptr);
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // No revocation flags: the system's TLS client does not check revocation unless asked to.
  PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, static_cast<HCERTSTORE>(offered_store.get()),
                               &para, 0, nullptr, &raw_chain)) {
    return GetLastError();
  }
  ChainPtr chain(raw_chain);
  // The engine's own findings first: Wine's SSL policy lets a chain that ends at an unknown
  // issuer (a partial chain) pass, where Windows' gives CERT_E_CHAINING.
  if (const DWORD found = trust_status_error(chain->TrustStatus.dwErrorStatus); found != 0) return found;

  // The name is OpenSSL's to check (with its rules for addresses and wildcards), so the
  // policy is told to leave it alone.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  ssl.pwszServerName = nullptr;
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return GetLastError();
  }
  return status.dwError;
}

// The names set on the connection, checked as X509_verify_cert would: any of the host names,
// else the address.
int name_error(X509* leaf, X509_VERIFY_PARAM* param) {
  const unsigned flags = X509_VERIFY_PARAM_get_hostflags(param);
  bool any_host = false;
  for (int i = 0; const char* host = X509_VERIFY_PARAM_get0_host(param, i); ++i) {
    any_host = true;
    if (X509_check_host(leaf, host, 0, flags, nullptr) == 1) return X509_V_OK;
  }
  if (any_host) return X509_V_ERR_HOSTNAME_MISMATCH;
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (ip == nullptr) return X509_V_OK;
  const bool match = X509_check_ip_asc(leaf, ip, 0) == 1;
  OPENSSL_free(ip);
  return match ? X509_V_OK : X509_V_ERR_IP_ADDRESS_MISMATCH;
}

// Stands in for X509_verify_cert in the handshake: 1 accepts the peer, 0 fails the handshake
// with the error left in `store_ctx`.
int verify_with_system(X509_STORE_CTX* store_ctx, void* /*arg*/) {
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  X509_STORE_CTX_set_error_depth(store_ctx, 0);
  if (leaf == nullptr) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509_STORE_CTX_set_current_cert(store_ctx, leaf);
  const DWORD verdict = chain_engine_verdict(leaf, X509_STORE_CTX_get0_untrusted(store_ctx));
  if (verdict != 0) {
    X509_STORE_CTX_set_error(store_ctx, openssl_error_for(verdict));
    return 0;
  }
  const int name = name_error(leaf, X509_STORE_CTX_get0_param(store_ctx));
  X509_STORE_CTX_set_error(store_ctx, name);
  return name == X509_V_OK ? 1 : 0;
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void use_system_verifier(SSL_CTX* ctx) {
  if (set("SSL_CERT_FILE") || set("SSL_CERT_DIR")) return;
  SSL_CTX_set_cert_verify_callback(ctx, &verify_with_system, nullptr);
}

}  // namespace velloc::platform
