/*
 * Loads libarchive.so.13 with dlopen on first use and fills the function table by looking up each
 * listed name with dlsym, stopping at the first missing one with that name as the reason.
 */
#include <dlfcn.h>

#include "platform/archive_library.h"

namespace velloc::platform {

namespace {

struct Loaded {
  ArchiveLibrary table;
  std::string error;
  bool ok = false;
};

Loaded load() {
  Loaded loaded;
  // The name the linker would have recorded (the library's soname); never unloaded.
  void* handle = dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.error = why != nullptr ? why : "libarchive.so.13 not found";
    return loaded;
  }
#define VELLOC_ARCHIVE_LOOKUP(name)                                                       \
  loaded.table.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));           \
  if (loaded.table.name == nullptr) {                                                      \
    loaded.error = "libarchive.so.13 has no " #name;                                       \
    return loaded;                                                                         \
  }
  VELLOC_ARCHIVE_FUNCTIONS(VELLOC_ARCHIVE_LOOKUP)
#undef VELLOC_ARCHIVE_LOOKUP
  loaded.ok = true;
  return loaded;
}

}  // namespace

const ArchiveLibrary* archive_library(std::string& error) {
  // Initialized once, safely across threads; a failed load is kept too and never retried, so every
  // later call gives the same error.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.table;
}

}  // namespace velloc::platform
