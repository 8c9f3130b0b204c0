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
// ALLOC_COUNT_TRACE=N (N >= 1) also records the call stacks of about one allocation in N, each
// allocation picked at random (a fixed stride would keep hitting the same call of a repeating
// pattern), into a table that follows the slots in the same file: one row per distinct stack
// with its sample count, found by hash under a spin lock (only samples take it). The reader
// takes the difference of two snapshots and symbolises the return addresses with the process's
// /proc/PID/maps (bench/e2e/alloc_sites.py). Stacks come from glibc's backtrace(), which walks
// the unwind tables; its first call loads libgcc_s and allocates, so it is made once at start-up,
// and allocations made while a stack is taken are not sampled.
//
// The real allocator is reached through glibc's __libc_* entry points rather than dlsym, which
// itself allocates.
#include <errno.h>
#include <execinfo.h>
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
constexpr size_t kCountBytes = kSlots * kSlotBytes;

// The stack table of the trace mode, after the slots. Layout (little-endian u64 words), read by
// bench/e2e/alloc_sites.py: header {magic, sample_every, rows, lost samples, lock}, then kRows
// rows of {samples, depth + 256 * requested bytes, kDepth return addresses}: one row per stack
// and size.
constexpr uint64_t kTraceMagic = 0x31656361727463;  // "ctrace1"
constexpr size_t kHeaderWords = 8;
constexpr int kDepth = 30;
constexpr size_t kRowWords = 2 + kDepth;
constexpr size_t kRows = 16384;
constexpr size_t kTraceBytes = (kHeaderWords + kRows * kRowWords) * sizeof(uint64_t);

uint64_t* g_slots = nullptr;  // kSlots slots of kSlotBytes, mapped from ALLOC_COUNT_FILE
int g_next_slot = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t* t_slot = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_shared = false;

uint64_t* g_trace = nullptr;  // the stack table, when ALLOC_COUNT_TRACE is set
uint64_t g_sample_every = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_random = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool t_in_trace = false;

__attribute__((constructor)) void map_counts() {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* trace = getenv("ALLOC_COUNT_TRACE");
  const uint64_t every = trace == nullptr ? 0 : strtoull(trace, nullptr, 10);
  const size_t bytes = kCountBytes + (every > 0 ? kTraceBytes : 0);
  if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      if (every > 0) {
        uint64_t* table = static_cast<uint64_t*>(p) + kCountBytes / sizeof(uint64_t);
        void* warm[4];
        t_in_trace = true;
        backtrace(warm, 4);  // loads the unwinder now, not inside a sampled allocation
        t_in_trace = false;
        table[1] = every;
        table[2] = kRows;
        __atomic_store_n(&table[0], kTraceMagic, __ATOMIC_RELEASE);
        g_sample_every = every;
        __atomic_store_n(&g_trace, table, __ATOMIC_RELEASE);
      }
      __atomic_store_n(&g_slots, static_cast<uint64_t*>(p), __ATOMIC_RELEASE);
    }
  }
  close(fd);
  unsetenv("LD_PRELOAD");
  unsetenv("ALLOC_COUNT_FILE");
  unsetenv("ALLOC_COUNT_TRACE");
}

// True for about one call in g_sample_every, at random (xorshift64*, seeded per thread).
bool sampled() {
  if (t_random == 0) t_random = (reinterpret_cast<uintptr_t>(&t_random) | 1) * 0x9E3779B97F4A7C15ULL;
  t_random ^= t_random >> 12;
  t_random ^= t_random << 25;
  t_random ^= t_random >> 27;
  return (t_random * 0x2545F4914F6CDD1DULL) % g_sample_every == 0;
}

void record_stack(size_t size) {
  uint64_t* const table = __atomic_load_n(&g_trace, __ATOMIC_ACQUIRE);
  if (table == nullptr || t_in_trace || !sampled()) return;
  t_in_trace = true;
  void* frames[kDepth];
  const int depth = backtrace(frames, kDepth);
  uint64_t hash = 0xcbf29ce484222325ULL;
  const uint64_t shape = static_cast<uint64_t>(depth) | static_cast<uint64_t>(size) << 8;
  hash = (hash ^ shape) * 0x100000001b3ULL;
  for (int i = 0; i < depth; ++i) hash = (hash ^ reinterpret_cast<uintptr_t>(frames[i])) * 0x100000001b3ULL;
  uint64_t* const lock = &table[4];
  while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) != 0) {
  }
  uint64_t* const rows = table + kHeaderWords;
  bool stored = false;
  for (size_t probe = 0; probe < kRows && !stored; ++probe) {
    uint64_t* row = rows + ((hash + probe) % kRows) * kRowWords;
    if (row[0] == 0) {
      row[1] = shape;
      for (int i = 0; i < depth; ++i) row[2 + i] = reinterpret_cast<uintptr_t>(frames[i]);
      __atomic_store_n(&row[0], 1, __ATOMIC_RELAXED);
      stored = true;
    } else if (row[1] == shape) {
      bool same = true;
      for (int i = 0; i < depth && same; ++i) same = row[2 + i] == reinterpret_cast<uintptr_t>(frames[i]);
      if (same) {
        __atomic_store_n(&row[0], row[0] + 1, __ATOMIC_RELAXED);
        stored = true;
      }
    }
  }
  if (!stored) __atomic_store_n(&table[3], table[3] + 1, __ATOMIC_RELAXED);
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  t_in_trace = false;
}

inline void count(size_t size) {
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
  if (g_sample_every != 0) record_stack(size);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
  count(size);
  return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* memalign(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
