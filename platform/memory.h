// Handing freed heap memory back to the system. The allocator keeps what a burst freed (a
// session's backlog of queued messages, for one) mapped for reuse; an agent that then idles
// for hours should not hold it.
#pragma once

namespace velloc::platform {

// Returns the heap's free memory to the system where the allocator allows it. Cheap enough
// to call once per session end; never fails.
void return_free_memory() noexcept;

}  // namespace velloc::platform
