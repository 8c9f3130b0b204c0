/*
 * Names the user's folders through the shell's known-folder lookup, turning a failed lookup into
 * an error that names the folder.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/windows_support.h"

namespace velloc::platform {

namespace {

Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, std::string_view name) {
  PWSTR path = nullptr;
  // No flags: the folder is neither created nor checked, only named.
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return win::error_from_code(static_cast<DWORD>(hr)).context(std::string("the ") + std::string(name) +
                                                                 " folder is unknown");
  }
  // The text is copied into the path before its buffer is freed.
  std::filesystem::path out(path);
  ::CoTaskMemFree(path);
  return out;
}

}  // namespace

Result<std::filesystem::path> local_data_folder() { return known_folder(FOLDERID_LocalAppData, "LocalAppData"); }

Result<std::filesystem::path> profile_folder() { return known_folder(FOLDERID_Profile, "Profile"); }

}  // namespace velloc::platform
