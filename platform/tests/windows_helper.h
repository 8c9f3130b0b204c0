// The helper program of the Windows platform tests (helper/helper_windows.cpp), found beside
// the running test program.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace velloc::platform::testing {

inline std::filesystem::path helper_program() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / L"velloc-test-helper.exe";
}

}  // namespace velloc::platform::testing
