// The single-instance lock: an open, exclusively locked file whose handle is held for the
// life of the process, so that the lock ends with the process however it ends.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace velloc::platform {

// Owns one locked file handle; releasing it (destruction) releases the lock. The file itself
// is never written to or deleted. Move-only.
class FileLock {
 public:
  // Opens `path` for writing (created empty when missing, never truncated), close-on-exec, and
  // takes the exclusive lock without waiting (Windows: share mode 0; POSIX: flock
  // LOCK_EX|LOCK_NB, which also excludes a second open of the same process). Fails when the
  // file cannot be opened or another handle holds the lock; the error carries the OS text,
  // and callers treat every failure as "held by another". The parent folder must exist.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The OS handle (POSIX: the file descriptor), for diagnostics and tests.
  int native_handle() const { return fd_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void release();
  // The system's close of a held descriptor (POSIX close, the C runtime's _close on Windows).
  static void close_native(int fd);

  int fd_ = -1;
};

}  // namespace velloc::platform
