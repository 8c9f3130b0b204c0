/*
 * Searches for a program on Windows. search refuses empty names and names holding '/' or '\', adds
 * ".exe" to a name with no '.', then tries the search_first folders and the ';'-separated list
 * entries in order through probe, returning the first absolute path to an existing non-folder.
 * find_program reads PATH itself and falls back to the system and Windows folders when it is
 * unset; find_program_in only widens the caller's list.
 */
#include <windows.h>

#include <cwctype>
#include <string>
#include <system_error>

#include "platform/find_program.h"
#include "platform/windows_support.h"

namespace velloc::platform {

namespace {

bool is_plain_file(const std::filesystem::path& candidate) {
  const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
  // Only existence and not being a folder are checked; no execute permission is tested.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file name looked for: a name without an extension gets ".exe", as the system's own
// program start adds it.
std::wstring file_name_of(std::string_view name) {
  std::wstring wide = win::to_wide(name);
  // Any '.' counts as an extension, so "tool.v2" is looked for as it stands, not as "tool.v2.exe".
  if (wide.find(L'.') == std::wstring::npos) wide += L".exe";
  return wide;
}

std::optional<std::filesystem::path> probe(const std::filesystem::path& dir, const std::wstring& file) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path candidate = std::filesystem::absolute(dir / file, ec);
  if (ec || !is_plain_file(candidate)) return std::nullopt;
  return candidate;
}

// The system folder and the Windows folder: where programs are found when PATH is unset.
std::wstring default_path_list() {
  std::wstring out;
  for (const std::filesystem::path& folder : system_program_folders()) {
    if (!out.empty()) out += L';';
    out += folder.native();
  }
  return out;
}

std::optional<std::filesystem::path> search(std::string_view name, std::wstring_view path_list,
                                            const std::vector<std::filesystem::path>& search_first) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  const std::wstring file = file_name_of(name);
  for (const auto& dir : search_first) {
    if (auto found = probe(dir, file)) return found;
  }
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(L';', start);
    if (end == std::wstring_view::npos) end = path_list.size();
    std::wstring_view dir = path_list.substr(start, end - start);
    // PATH entries with blanks are often written in double quotes.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (auto found = probe(std::filesystem::path(dir), file)) return found;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> system_program_folders() {
  std::vector<std::filesystem::path> folders;
  wchar_t folder[MAX_PATH];
  // On success n is the length without the NUL; n >= MAX_PATH means the buffer was too small and n
  // == 0 a failure, and either way that folder is left out.
  if (const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH); n > 0 && n < MAX_PATH) {
    folders.emplace_back(std::wstring(folder, n));
  }
  if (const UINT n = ::GetWindowsDirectoryW(folder, MAX_PATH); n > 0 && n < MAX_PATH) {
    folders.emplace_back(std::wstring(folder, n));
  }
  return folders;
}

std::optional<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_list,
                                                     const std::vector<std::filesystem::path>& search_first) {
  return search(name, win::to_wide(path_list), search_first);
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::vector<std::filesystem::path>& search_first) {
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  // A size of 0 means PATH is unset or could not be read, so the default folders are searched.
  if (size == 0) return search(name, default_path_list(), search_first);
  std::wstring path(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), size);
  // On success n is the length without the NUL, one less than size; if PATH grew between the two
  // calls n is the larger size needed, and the list is then left empty.
  path.resize(n < size ? n : 0);
  return search(name, path, search_first);
}

}  // namespace velloc::platform
