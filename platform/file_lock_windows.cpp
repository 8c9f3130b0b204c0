#include <windows.h>
#include <fcntl.h>
#include <io.h>


#include "platform/file_lock.h"
#include "platform/windows_support.h"

namespace velloc::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  // Share mode 0 is the lock: no other open of the file, from this process or another, succeeds
  // while the handle lives (ERROR_SHARING_VIOLATION). The handle is not inheritable, so a child
  // never keeps the lock alive after the agent ends.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::last_error();
  // Held as a C runtime descriptor, which owns the handle and closes it with _close.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY);
  if (fd < 0) {
    Error error = win::last_error();
    ::CloseHandle(h);
    return error;
  }
  return FileLock(fd);
}

void FileLock::close_native(int fd) { ::_close(fd); }

}  // namespace velloc::platform
