#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.h"
#include "platform/errno_error.h"

namespace velloc::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  // O_CLOEXEC: a child process must never inherit the handle and keep the lock alive after
  // the agent ends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errno_error();
  // flock locks belong to the open file description, so a second open() of the same file,
  // even in this process, is refused; fcntl record locks would not give that.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error error = errno_error();
    ::close(fd);
    return error;
  }
  return FileLock(fd);
}

void FileLock::close_native(int fd) { ::close(fd); }

}  // namespace velloc::platform
