// An LD_PRELOAD library that counts heap allocations (malloc, calloc, realloc and the aligned
// forms; operator new reaches them through malloc) of the process it is loaded into, for the
// end-to-end relay benchmark. Frees are not counted.
//
// ALLOC_COUNT_FILE names a file that the library grows to kSlots 64-byte slots and maps
// shared; each thread owns one slot (its first eight bytes are its count, written only by that
// thread), so counting costs no shared cache line and no lock. Another process reads the file
// and sums the slots; the counts of threads that have ended stay in it. Threads beyond kSlots
// share the last slot with an atomic add. Allocations before the file is mapped (the dynamic
// loader's and libc's start-up) are not counted, nor are the programs the process starts: the
// library takes itself out of the environment they inherit.
//
// The real allocator is reached through glibc's __libc_* entry points rather than dlsym, which
// itself allocates.
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

// glibc's own names for its allocator, which no header declares.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

constexpr int kSlots = 1024;
constexpr size_t kSlotBytes = 64;

uint64_t* g_slots = nullptr;  // kSlots slots of kSlotBytes, mapped from ALLOC_COUNT_FILE
int g_next_slot = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t* t_slot = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_shared = false;

__attribute__((constructor)) void map_counts() {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t bytes = kSlots * kSlotBytes;
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) __atomic_store_n(&g_slots, static_cast<uint64_t*>(p), __ATOMIC_RELEASE);
  }
  close(fd);
  unsetenv("LD_PRELOAD");
  unsetenv("ALLOC_COUNT_FILE");
}

inline void count() {
  if (t_slot == nullptr) {
    uint64_t* slots = __atomic_load_n(&g_slots, __ATOMIC_ACQUIRE);
    if (slots == nullptr) return;
    int index = __atomic_fetch_add(&g_next_slot, 1, __ATOMIC_RELAXED);
    if (index >= kSlots - 1) {
      index = kSlots - 1;
      t_shared = true;
    }
    t_slot = slots + static_cast<size_t>(index) * (kSlotBytes / sizeof(uint64_t));
  }
  if (t_shared) {
    __atomic_fetch_add(t_slot, 1, __ATOMIC_RELAXED);
  } else {
    __atomic_store_n(t_slot, __atomic_load_n(t_slot, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  count();
  return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
