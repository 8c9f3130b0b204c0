#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/tests/test_dir.h"

namespace velloc::platform {
namespace {

TEST(FileLock, ExcludesASecondHandleUntilReleased) {
  testing::TempDir dir;
  const auto path = dir.path() / "node.lock";
  std::optional<Result<FileLock>> first(FileLock::acquire(path));
  ASSERT_TRUE(first->ok()) << first->error().one_line();
  EXPECT_TRUE(std::filesystem::exists(path));

  // A second open of the same file, even from this process, must not get the lock.
  EXPECT_FALSE(FileLock::acquire(path).ok());

  // Moving the owner keeps the lock held.
  FileLock moved = std::move(first->value());
  first.reset();
  EXPECT_FALSE(FileLock::acquire(path).ok());

  moved = std::move(FileLock::acquire(dir.path() / "other.lock").value());
  // The old lock was released by the assignment; the file stays, empty.
  auto again = FileLock::acquire(path);
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FileLock, KeepsExistingContentAndFailsOnAFolder) {
  testing::TempDir dir;
  const auto path = dir.path() / "node.lock";
  std::ofstream(path) << "left behind";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.ok());
  }
  EXPECT_EQ(read_file(path).value(), "left behind");

  std::filesystem::create_directory(dir.path() / "folder.lock");
  EXPECT_FALSE(FileLock::acquire(dir.path() / "folder.lock").ok());
  EXPECT_FALSE(FileLock::acquire(dir.path() / "missing" / "node.lock").ok());
}

}  // namespace
}  // namespace velloc::platform
