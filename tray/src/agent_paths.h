// Which agent executable the tray runs and which absolute configuration path it hands over,
// worked out once at start-up from the command line, the tray's own location and the current
// folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velloc::tray {

// The agent beside the tray: the parent folder of `running_exe` joined with
// DEFAULT_NODE_EXE_NAME. A failure to read the running executable passes through unchanged;
// a path without a parent folder fails with "no exe dir". The file is not looked for.
Result<std::filesystem::path> node_exe_beside(Result<std::filesystem::path> running_exe);

// The configuration path the agent gets: `config` unchanged when it is absolute, else joined
// to the folder that `current_folder` gives (called only then; its failure passes through
// unchanged). Nothing is made canonical and the file is not looked for.
Result<std::filesystem::path> resolve_config_path(
    const std::filesystem::path& config,
    const std::function<Result<std::filesystem::path>()>& current_folder);

// Windows path rules on UTF-8 text, so that they can be checked on any system. Both '\' and
// '/' separate components.
//
// True for a drive with a root (C:\x), a UNC path (\\server\share), a device path (\\.\x) or
// a verbatim path (\\?\x).
bool is_windows_absolute(std::string_view path);
// `path` (not absolute) joined to the folder `cwd`: a plain relative path follows `cwd` after
// one backslash (none when `cwd` already ends in a separator or is a bare drive); a path
// rooted without a drive takes `cwd`'s drive or UNC prefix; a path with a drive but no root
// stays as it is. Under a verbatim `cwd` the components are joined with backslashes, "."
// dropped and ".." removing the component before it.
std::string join_windows_path(std::string_view cwd, std::string_view path);

}  // namespace velloc::tray
