#include <malloc.h>

#include "platform/memory.h"

namespace velloc::platform {

void return_free_memory() noexcept {
  // The C runtime's heap gives its free blocks back to the system.
  _heapmin();
}

void configure_heap() noexcept {}

}  // namespace velloc::platform
