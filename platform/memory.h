// Handing freed heap memory back to the system. The allocator keeps what a burst freed (a
// session's backlog of queued messages, for one) mapped for reuse; an agent that then idles
// for hours should not hold it.
#pragma once

namespace velloc::platform {

// Returns the heap's free memory to the system where the allocator allows it. Cheap enough
// to call once per session end; never fails.
void return_free_memory() noexcept;

// Sets the allocator up for a process of few long-lived threads; call once at start-up,
// before any thread is started. glibc gives each thread that meets a locked heap a heap of its
// own (up to eight per processor), and what one of those freed after a burst (chunk texts that
// a worker allocated and the main thread freed) stayed mapped in it: the agent held tens of
// MiB after a stalled coordinator had gone. One heap keeps the memory where a trim can
// return it; the allocations that remain on the relay path are served by the per-thread
// caches in front of it. Nothing to do elsewhere.
void configure_heap() noexcept;

}  // namespace velloc::platform
