/*
 * Makes throwaway TLS material with OpenSSL. make_self_signed_identity generates an EC key, fills
 * a version 3 certificate that is its own issuer and carries the given subjectAltName, signs it
 * with that key, and exports certificate and key as PEM text through memory BIOs. write_temp_file
 * puts such text on disk under a temporary folder shared by the whole program, with a numbered
 * name. Every OpenSSL object is owned by a unique_ptr with its matching free function, so each is
 * released when a throw leaves early.
 */
#include "node/tests/support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/tests/test_dir.h"

namespace velloc::testing {

namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter type by taking it as a
// template argument.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data returns the length and points data at the BIO's own buffer; the count bounds
  // the copy, which is made before the BIO is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TlsIdentity make_self_signed_identity(const std::vector<std::string>& alt_names) {
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) throw std::runtime_error("OpenSSL could not make a key");
  // The value 2 stands for X.509 version 3, which extensions such as subjectAltName require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // From one hour before now to one day after, so a client whose clock is a little behind still
  // finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velloc test"), -1, -1, 0);
  // Issuer equals subject; with the signature by its own key below, the certificate is
  // self-signed.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& entry : alt_names) san += (san.empty() ? "" : ",") + entry;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in the extension context, as a self-signed one
  // needs.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("OpenSSL could not make a certificate for " + san);
  }

  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cert_bio.get(), cert.get());
  PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return TlsIdentity{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

std::string write_temp_file(std::string_view stem, std::string_view contents) {
  // One folder for the files of the whole test program, removed when it exits.
  static const platform::testing::TempDir folder;
  // Appending the counter keeps names unique when a stem repeats, e.g. "cert-0" then "cert-1"; it
  // is atomic so tests on different threads still get distinct numbers.
  static std::atomic<int> counter{0};
  const auto path = folder.path() / fmt::format("{}-{}", stem, counter++);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // Checking the stream after the write catches a file that failed to open as well as a failed
  // write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace velloc::testing
