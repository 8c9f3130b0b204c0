/*
 * Ownership moves of the lock's descriptor: -1 marks an empty FileLock, so each descriptor is
 * closed exactly once and a moved-from object releases nothing.
 */
#include "platform/file_lock.h"

#include <utility>

namespace velloc::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) close_native(fd_);
  fd_ = -1;
}

}  // namespace velloc::platform
