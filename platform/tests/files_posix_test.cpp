/*
 * Checks file-helper rules that hold only on POSIX. A key file from create_file_exclusive gets
 * owner read and write only, whatever the umask. A FileWriter's descriptor carries close-on-exec,
 * so children started later do not inherit it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "platform/files.h"
#include "platform/tests/test_dir.h"

namespace velloc::platform {
namespace {

TEST(CreateFileExclusive, CreatesMode0600WhateverTheUmask) {
  testing::TempDir dir;
  const auto path = dir.path() / "key";
  const std::vector<uint8_t> bytes = {1, 2, 0, 255};
  // With umask 0, any requested mode passes through unchanged, so seeing exactly 0600 shows the
  // code asks for 0600 itself. The old mask is restored before any assertion can return early.
  const mode_t old_umask = ::umask(0);  // the mode must not depend on a lax umask
  auto created = create_file_exclusive(path, bytes);
  ::umask(old_umask);
  ASSERT_TRUE(created.ok()) << created.error().one_line();
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(FileWriter, HandleIsCloseOnExec) {
  testing::TempDir dir;
  auto file = FileWriter::create(dir.path() / "archive");
  ASSERT_TRUE(file.ok());
  // F_GETFD reads the descriptor flags; a negative result would mean the handle is not an open
  // descriptor.
  const int flags = ::fcntl(static_cast<int>(file->native_handle()), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

}  // namespace
}  // namespace velloc::platform
