#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "platform/open_url.h"
#include "platform/windows_support.h"

namespace velloc::platform {

Status open_url(std::string_view url, std::chrono::milliseconds /*handover_timeout*/) {
  // The shell may hand the URL on through COM; it wants COM set up on the calling thread
  // (whatever apartment the thread already has is fine).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wide = win::to_wide(url);
  // ShellExecuteW returns once the handler has the URL; a value above 32 is success.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD code = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (result > 32) return {};
  return win::error_from_code(code).context(fmt::format("opening the URL failed (shell code {})", result));
}

}  // namespace velloc::platform
