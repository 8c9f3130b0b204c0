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
  // The call returns once the handler has the URL. SEE_MASK_FLAG_NO_UI: a failed launch must
  // show nothing (the shell otherwise puts up its own error box).
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL launched = ::ShellExecuteExW(&info);
  const DWORD code = ::GetLastError();
  const auto result = reinterpret_cast<INT_PTR>(info.hInstApp);
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (launched) return {};
  return win::error_from_code(code).context(fmt::format("opening the URL failed (shell code {})", result));
}

}  // namespace velloc::platform
