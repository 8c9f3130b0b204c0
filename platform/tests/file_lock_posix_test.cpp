/*
 * Checks that the descriptor behind FileLock::acquire carries FD_CLOEXEC, so a program started
 * through exec does not keep the lock file open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "platform/tests/test_dir.h"

namespace velloc::platform {
namespace {

TEST(FileLock, HandleIsCloseOnExec) {
  testing::TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "node.lock");
  ASSERT_TRUE(lock.ok());
  const int flags = ::fcntl(lock->native_handle(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
}

}  // namespace
}  // namespace velloc::platform
