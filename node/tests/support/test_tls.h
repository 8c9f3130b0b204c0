// Throwaway TLS material for tests, made with OpenSSL at run time (nothing is checked in).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "node/tests/support/fake_backend.h"

namespace velloc::testing {

// A self-signed certificate and its key (EC P-256, SHA-256, valid from an hour ago for a day)
// whose subjectAltName holds `alt_names` ("DNS:localhost", "IP:127.0.0.1"). Throws
// std::runtime_error when OpenSSL refuses (which fails the running test).
TlsIdentity make_self_signed_identity(const std::vector<std::string>& alt_names);

// Writes `contents` to a new file in a temporary folder of the program's own, removed when the
// program exits; returns its path. Throws std::runtime_error when it cannot.
std::string write_temp_file(std::string_view stem, std::string_view contents);

}  // namespace velloc::testing
