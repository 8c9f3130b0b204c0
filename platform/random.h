// The operating system's secure random source, for key material.
#pragma once

#include <cstdint>
#include <span>

namespace velloc::platform {

// Fills `out` with cryptographically secure random bytes. Never fails: when the source cannot
// be used the process stops with a message on standard error (no caller can go on without
// key material). Thread-safe.
void fill_secure_random(std::span<uint8_t> out);

}  // namespace velloc::platform
