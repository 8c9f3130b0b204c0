/*
 * Fills the buffer from the system's preferred random generator in chunks, stopping the process on
 * any failure.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace velloc::platform {

void fill_secure_random(std::span<uint8_t> out) {
  // One call takes at most a ULONG of bytes.
  while (!out.empty()) {
    const size_t n = std::min<size_t>(out.size(), 1u << 30);
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
      std::fprintf(stderr, "fatal: the secure random source failed (NTSTATUS 0x%08lx)\n",
                   static_cast<unsigned long>(status));
      std::abort();
    }
    // Moves past the filled bytes: a 3 GiB span takes three calls of 1 << 30 bytes each.
    out = out.subspan(n);
  }
}

}  // namespace velloc::platform
