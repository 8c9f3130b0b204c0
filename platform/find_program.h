// Finding an outside program the way the system's own program search does (in place of the
// Windows `where` tool), so that a tool can be located before it is started.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velloc::platform {

// The first folder that holds a regular file `name` which the caller may execute, as an
// absolute path: the folders of `search_first` in order, then those of PATH in order. Empty
// PATH entries are skipped, so the current folder is never searched; an unset PATH means the
// system's default program folders. Gives nothing when `name` is empty, holds a '/', or no
// folder holds it. Blocking only for the file-system look-ups.
std::optional<std::filesystem::path> find_program(
    std::string_view name, const std::vector<std::filesystem::path>& search_first = {});

// The folders the system's own program start searches for a bare name after the starting
// program's folder and before PATH: on Windows the system folder, then the Windows folder;
// elsewhere none.
std::vector<std::filesystem::path> system_program_folders();

// The same search over an explicit PATH-style list (folders separated by ':'; on Windows by
// ';', where a name without an extension is looked for with ".exe" and a backslash counts as '/' too).
std::optional<std::filesystem::path> find_program_in(
    std::string_view name, std::string_view path_list,
    const std::vector<std::filesystem::path>& search_first = {});

}  // namespace velloc::platform
