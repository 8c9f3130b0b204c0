#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/random.h"

namespace velloc::platform {

void fill_secure_random(std::span<uint8_t> out) {
  // sodium_init opens the kernel's random source (getrandom, else /dev/urandom); it is
  // idempotent, and the function-local static makes the first call race-free.
  static const int init = [] {
    const int rc = sodium_init();
    if (rc < 0) {
      std::fprintf(stderr, "fatal: the secure random source could not be initialised: %s\n",
                   std::strerror(errno));
    }
    return rc;
  }();
  if (init < 0) {
    std::abort();
  }
  // randombytes_buf aborts by itself if the kernel source fails later.
  randombytes_buf(out.data(), out.size());
}

}  // namespace velloc::platform
