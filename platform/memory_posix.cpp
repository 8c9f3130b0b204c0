/*
 * Trims and configures the heap through glibc calls; under other C libraries both do nothing.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace velloc::platform {

void return_free_memory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void configure_heap() noexcept {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace velloc::platform
