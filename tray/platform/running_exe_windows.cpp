#include "tray/platform/running_exe.h"

#include <windows.h>

#include <string>

#include "platform/windows_support.h"

namespace velloc::platform {

Result<std::filesystem::path> running_executable_path() {
  // GetModuleFileNameW says nothing about the length it needs: a result that fills the whole
  // buffer may be cut, so the buffer grows until the path fits (paths reach 32767 characters).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win::last_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return win::error_from_code(ERROR_INSUFFICIENT_BUFFER);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velloc::platform
