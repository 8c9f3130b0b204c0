/*
 * Checks extract_zip on Windows. It unpacks an archive with a non-ASCII name into a folder with
 * non-ASCII characters in its name, treating backslashes in entry names as folder separators. It
 * also refuses entry names that climb out, start at a drive or start at the root, leaving the
 * destination empty each time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/archive.h"
#include "platform/files.h"
#include "platform/tests/test_dir.h"
#include "platform/tests/zip_writer.h"

namespace velloc::platform {
namespace {

using testing::ZipEntry;

TEST(WindowsArchive, UnpacksIntoAFolderWithAWideName) {
  testing::TempDir dir;
  const auto dest = dir.path() / L"llama \u00e9t\u00e9 \u65e5\u672c";
  std::filesystem::create_directory(dest);
  const auto zip = dir.path() / L"b\u00fcild.zip";
  testing::write_zip(zip, {ZipEntry::folder("bin/"), ZipEntry::file("bin/rpc-server.exe", "MZ-server"),
                           ZipEntry::file("lib\\nested\\readme.txt", "text")});
  const Status unpacked = extract_zip(zip, dest);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().one_line();
  EXPECT_EQ(read_file(dest / "bin" / "rpc-server.exe").value(), "MZ-server");
  EXPECT_EQ(read_file(dest / "lib" / "nested" / "readme.txt").value(), "text");
}

TEST(WindowsArchive, RefusesNamesThatLeaveTheFolder) {
  testing::TempDir dir;
  const auto dest = dir.path() / "dest";
  std::filesystem::create_directory(dest);
  // The same archive path is rewritten on each pass, once per way out: parent, drive, climb after
  // descending, and root-relative.
  for (const char* name : {"..\\evil.txt", "C:\\evil.txt", "ok/../../evil.txt", "\\evil.txt"}) {
    SCOPED_TRACE(name);
    const auto zip = dir.path() / "bad.zip";
    testing::write_zip(zip, {ZipEntry::file("fine.txt", "x"), ZipEntry::file(name, "evil")});
    const Status unpacked = extract_zip(zip, dest);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().plain(), "extracting bad.zip failed");
    EXPECT_TRUE(std::filesystem::is_empty(dest));
    // The escaped entry must not have landed beside the destination either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.txt"));
  }
}

}  // namespace
}  // namespace velloc::platform
