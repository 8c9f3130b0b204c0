// The libarchive functions that the zip unpacking calls, through a table: on Linux the library
// is loaded on first use, so that an agent that never unpacks (nearly always) keeps it and the
// ten libraries it pulls in (XML, ICU, compressors, ACLs; about 1.7 MiB resident) out of its
// memory; on Windows it is linked in and the table holds its functions directly.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace velloc::platform {

#define VELLOC_ARCHIVE_FUNCTIONS(X)                                                                        \
  X(archive_entry_copy_hardlink)                                                                           \
  X(archive_entry_copy_hardlink_w)                                                                         \
  X(archive_entry_copy_pathname)                                                                           \
  X(archive_entry_copy_pathname_w)                                                                         \
  X(archive_entry_filetype)                                                                                \
  X(archive_entry_hardlink)                                                                                \
  X(archive_entry_hardlink_utf8)                                                                           \
  X(archive_entry_pathname)                                                                                \
  X(archive_entry_pathname_utf8)                                                                           \
  X(archive_entry_size)                                                                                    \
  X(archive_entry_size_is_set)                                                                             \
  X(archive_entry_symlink)                                                                                 \
  X(archive_entry_symlink_utf8)                                                                            \
  X(archive_errno)                                                                                         \
  X(archive_error_string)                                                                                  \
  X(archive_read_data_block)                                                                               \
  X(archive_read_data_skip)                                                                                \
  X(archive_read_free)                                                                                     \
  X(archive_read_new)                                                                                      \
  X(archive_read_next_header)                                                                              \
  X(archive_read_open_filename)                                                                            \
  X(archive_read_open_filename_w)                                                                          \
  X(archive_read_support_format_zip)                                                                       \
  X(archive_write_close)                                                                                   \
  X(archive_write_data_block)                                                                              \
  X(archive_write_disk_new)                                                                                \
  X(archive_write_disk_set_options)                                                                        \
  X(archive_write_finish_entry)                                                                            \
  X(archive_write_free)                                                                                    \
  X(archive_write_header)

struct ArchiveLibrary {
#define VELLOC_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  VELLOC_ARCHIVE_FUNCTIONS(VELLOC_ARCHIVE_MEMBER)
#undef VELLOC_ARCHIVE_MEMBER
};

// The table, every entry set; loaded by the first call, the same table afterwards. nullptr
// when the library or one of its functions cannot be found, with the reason in `error`.
// Thread-safe.
const ArchiveLibrary* archive_library(std::string& error);

}  // namespace velloc::platform
