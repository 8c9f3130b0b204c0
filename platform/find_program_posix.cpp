/*
 * Searches for a program on POSIX. find_program_in refuses empty names and names holding a '/',
 * tries each search_first folder and then each ':'-separated list entry through probe, and returns
 * the first absolute path to a regular file the caller may execute. find_program takes the list
 * from PATH, or from the confstr default when PATH is unset.
 */
#include "platform/find_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace velloc::platform {

namespace {

bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts; a folder is refused here even
  // though access with X_OK alone would accept it.
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> probe(const std::filesystem::path& dir, std::string_view name) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path candidate = std::filesystem::absolute(dir / std::string(name), ec);
  if (ec || !is_executable_file(candidate)) return std::nullopt;
  return candidate;
}

// What execvp uses when PATH is not set at all.
std::string default_path_list() {
  const size_t n = ::confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return "/bin:/usr/bin";
  std::string value(n, '\0');
  ::confstr(_CS_PATH, value.data(), n);
  // The count from confstr includes the terminating NUL, so only n - 1 characters are kept.
  value.resize(n - 1);
  return value;
}

}  // namespace

// execvp searches PATH alone.
std::vector<std::filesystem::path> system_program_folders() { return {}; }

std::optional<std::filesystem::path> find_program_in(
    std::string_view name, std::string_view path_list,
    const std::vector<std::filesystem::path>& search_first) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& dir : search_first) {
    if (auto found = probe(dir, name)) return found;
  }
  size_t start = 0;
  // The loop runs while start <= size, so a trailing ':' still yields one last empty entry, which
  // probe skips: "/bin:" gives "/bin", then "" at start 5, and stops at start 6.
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view dir = path_list.substr(start, end - start);
    if (auto found = probe(std::filesystem::path(std::string(dir)), name)) return found;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(
    std::string_view name, const std::vector<std::filesystem::path>& search_first) {
  const char* path = std::getenv("PATH");
  return find_program_in(name, path != nullptr ? std::string(path) : default_path_list(),
                         search_first);
}

}  // namespace velloc::platform
