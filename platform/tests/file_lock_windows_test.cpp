#include <gtest/gtest.h>

#include <chrono>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/tests/test_dir.h"
#include "platform/tests/windows_helper.h"

namespace velloc::platform {
namespace {

using namespace std::chrono_literals;

// The helper exits 0 when it got the lock and 3 when it did not.
int lock_from_another_process(const std::filesystem::path& path) {
  auto run = run_capture(testing::helper_program(), {"lock", path.string()}, 30s);
  EXPECT_TRUE(run.ok()) << run.error().one_line();
  return run.ok() ? run->status.code : -1;
}

TEST(WindowsFileLock, ExcludesAnotherProcessUntilReleased) {
  testing::TempDir dir;
  const auto path = dir.path() / L"n\u00f6de.lock";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock.ok()) << lock.error().one_line();
    EXPECT_EQ(lock_from_another_process(path), 3);
  }
  EXPECT_EQ(lock_from_another_process(path), 0);
  // The other process's lock ended with it.
  EXPECT_TRUE(FileLock::acquire(path).ok());
}

}  // namespace
}  // namespace velloc::platform
