// Memory for the handler of one repeated asynchronous operation, reused from one operation to
// the next instead of coming from the heap.
//
// Asio keeps freed handler blocks per thread for reuse, but only blocks of up to about 1 KiB,
// and only on the thread that frees them: an operation whose handler chain is larger (a
// WebSocket write through Beast's layers), or one completed from another thread (a doorbell
// rung by a worker frees the waiter's operation there and allocates the posted completion
// there too), went to malloc every time and emptied the other thread's cache as well. Binding
// a HandlerAllocator on such an operation's token (net::bind_allocator) takes its memory from
// a HandlerMemory owned by the object the operation works on.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace velloc::rt {

// One block of `Bytes` bytes, handed to one allocation at a time; a request that does not fit
// or comes while the block is taken goes to the heap. Allocation and release may happen on
// different threads. It must outlive every operation whose handler allocates from it: hold it
// in the object the operation's coroutine keeps alive across the wait.
template <std::size_t Bytes>
class HandlerMemory {
 public:
  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* allocate(std::size_t size, std::size_t align) {
    if (size <= Bytes && align <= alignof(std::max_align_t) && !taken_.exchange(true, std::memory_order_acquire)) {
      return storage_;
    }
    return ::operator new(size, std::align_val_t(align));
  }

  void deallocate(void* p, std::size_t align) noexcept {
    if (p == storage_) {
      taken_.store(false, std::memory_order_release);
    } else {
      ::operator delete(p, std::align_val_t(align));
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[Bytes];
  std::atomic<bool> taken_{false};
};

// The standard allocator interface over a HandlerMemory, for net::bind_allocator.
template <class T, std::size_t Bytes>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory<Bytes>& memory) noexcept : memory_(&memory) {}
  template <class U>
  HandlerAllocator(const HandlerAllocator<U, Bytes>& other) noexcept : memory_(other.memory_) {}

  // Asio's rebinding for its operation types.
  template <class U>
  struct rebind {
    using other = HandlerAllocator<U, Bytes>;
  };

  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n, alignof(T))); }
  void deallocate(T* p, std::size_t) noexcept { memory_->deallocate(p, alignof(T)); }

  template <class U>
  bool operator==(const HandlerAllocator<U, Bytes>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <class, std::size_t>
  friend class HandlerAllocator;
  HandlerMemory<Bytes>* memory_;
};

}  // namespace velloc::rt
