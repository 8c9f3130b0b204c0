/*
 * Fills the function table once, on first call, with the directly linked libarchive functions; it
 * never fails and leaves the error untouched.
 */
#include "platform/archive_library.h"

namespace velloc::platform {

const ArchiveLibrary* archive_library(std::string&) {
  static const ArchiveLibrary table = [] {
    ArchiveLibrary t;
#define VELLOC_ARCHIVE_DIRECT(name) t.name = &::name;
    VELLOC_ARCHIVE_FUNCTIONS(VELLOC_ARCHIVE_DIRECT)
#undef VELLOC_ARCHIVE_DIRECT
    return t;
  }();
  return &table;
}

}  // namespace velloc::platform
