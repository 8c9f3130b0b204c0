// Builds small zip archives for tests with libarchive's writer, so that no archive has to be
// checked in and every odd entry (escaping names, links) can be made at will.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace velloc::platform::testing {

struct ZipEntry {
  enum class Kind { file, folder, link };
  std::string name;
  Kind kind = Kind::file;
  std::string data;  // a file's bytes, or a link's target
  int mode = 0644;   // permission bits

  static ZipEntry file(std::string name, std::string data, int mode = 0644) {
    return {std::move(name), Kind::file, std::move(data), mode};
  }
  static ZipEntry folder(std::string name) { return {std::move(name), Kind::folder, "", 0755}; }
  static ZipEntry link(std::string name, std::string target) {
    return {std::move(name), Kind::link, std::move(target), 0777};
  }
};

// Writes `entries` in order as a zip file at `path` (replacing it). Fails the running test
// when libarchive refuses.
// libarchive's file name in the system's path characters (UTF-16 on Windows).
inline int open_zip_file(struct archive* a, const char* path) { return archive_write_open_filename(a, path); }
inline int open_zip_file(struct archive* a, const wchar_t* path) { return archive_write_open_filename_w(a, path); }

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(open_zip_file(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const ZipEntry& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case ZipEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Kind::link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (e.kind == ZipEntry::Kind::file && !e.data.empty()) {
      EXPECT_EQ(archive_write_data(a, e.data.data(), e.data.size()), static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
  archive_write_free(a);
}

}  // namespace velloc::platform::testing
