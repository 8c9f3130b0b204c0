/*
 * Works out the agent executable path and an absolute configuration path from the tray's own
 * location and the given config path, on text alone. parse_prefix classifies a Windows path's
 * leading prefix, and is_windows_absolute and join_windows_path build on it. resolve_config_path
 * uses these text rules on Windows and std::filesystem elsewhere. The file system is never
 * consulted.
 */
#include "tray/src/agent_paths.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tray/src/tray_cli.h"

namespace velloc::tray {

Result<std::filesystem::path> node_exe_beside(Result<std::filesystem::path> running_exe) {
  if (!running_exe) return std::move(running_exe).error();
  const std::filesystem::path dir = running_exe->parent_path();
  // A bare file name has an empty parent folder.
  if (dir.empty()) return Error("no exe dir");
  return dir / DEFAULT_NODE_EXE_NAME;
}

Result<std::filesystem::path> resolve_config_path(
    const std::filesystem::path& config,
    const std::function<Result<std::filesystem::path>()>& current_folder) {
#ifdef _WIN32
  // current_folder is called only for a relative config path.
  if (is_windows_absolute(config.string())) return config;
  Result<std::filesystem::path> cwd = current_folder();
  if (!cwd) return std::move(cwd).error();
  // The join is done on UTF-8 text and then turned back into a path.
  return text::path_from_utf8(join_windows_path(cwd->string(), config.string()));
#else
  if (config.is_absolute()) return config;
  Result<std::filesystem::path> cwd = current_folder();
  if (!cwd) return std::move(cwd).error();
  return *cwd / config;
#endif
}

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

enum class PrefixKind { None, Drive, Unc, Device, Verbatim };

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  // "C:" gives 2; "//srv/sh/a" gives 8, ending before the separator after the share.
  size_t length = 0;  // bytes of the prefix text
};

// Length of the component starting at `from`: up to the next separator or the end.
size_t component_end(std::string_view s, size_t from) {
  while (from < s.size() && !is_sep(s[from])) ++from;
  return from;
}

// Examples: "\\?\UNC\srv\sh\x" gives Verbatim with length 14, covering the share. "\\.\COM1" gives
// Device with length 8. "C:x" gives Drive with length 2. A path without any prefix gives None with
// length 0.
Prefix parse_prefix(std::string_view p) {
  // The verbatim form turns off all parsing by the system, so it is written with backslashes
  // only; the other double-separator forms accept either separator.
  if (p.starts_with("\\\\?\\")) {
    size_t end = component_end(p, 4);
    if (p.substr(4, end - 4) == "UNC") {
      // The std::min keeps the start in range when the text ends right after a component.
      end = component_end(p, std::min(end + 1, p.size()));  // server
      end = component_end(p, std::min(end + 1, p.size()));  // share
    }
    return {PrefixKind::Verbatim, end};
  }
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    if (p.size() >= 4 && p[2] == '.' && is_sep(p[3])) {
      return {PrefixKind::Device, component_end(p, 4)};
    }
    size_t end = component_end(p, 2);                     // server
    end = component_end(p, std::min(end + 1, p.size()));  // share
    return {PrefixKind::Unc, end};
  }
  if (p.size() >= 2 && is_drive_letter(p[0]) && p[1] == ':') return {PrefixKind::Drive, 2};
  return {};
}

}  // namespace

bool is_windows_absolute(std::string_view path) {
  const Prefix prefix = parse_prefix(path);
  switch (prefix.kind) {
    case PrefixKind::None:
      return false;
    case PrefixKind::Drive:
      // "C:x" is relative to that drive's current folder, so it is not absolute.
      return path.size() > 2 && is_sep(path[2]);
    default:
      // Any two leading separators count here, even "\\" on its own.
      return true;
  }
}

std::string join_windows_path(std::string_view cwd, std::string_view path) {
  const Prefix cwd_prefix = parse_prefix(cwd);
  const Prefix path_prefix = parse_prefix(path);
  // Any path with a prefix, including a drive-relative "C:x", comes back unchanged.
  if (is_windows_absolute(path) || path_prefix.kind != PrefixKind::None) return std::string(path);

  // Trace: cwd "\\?\C:\a\b" has the prefix "\\?\C:" and parts [a, b]. Joining "..\c" removes b and
  // adds c, giving "\\?\C:\a\c".
  if (cwd_prefix.kind == PrefixKind::Verbatim && !path.empty()) {
    // The system takes a verbatim path literally, so "." and ".." must be resolved here.
    std::string_view rest = cwd.substr(cwd_prefix.length);
    std::vector<std::string_view> parts;
    auto split_into = [&parts](std::string_view s, bool resolve) {
      size_t i = 0;
      while (i < s.size()) {
        if (is_sep(s[i])) {
          ++i;
          continue;
        }
        const size_t end = component_end(s, i);
        const std::string_view part = s.substr(i, end - i);
        i = end;
        if (resolve && part == ".") continue;
        if (resolve && part == "..") {
          // ".." at the top is dropped, so the result never climbs above the prefix.
          if (!parts.empty()) parts.pop_back();
          continue;
        }
        parts.push_back(part);
      }
    };
    split_into(rest, false);
    // A rooted path like "\x" keeps only the cwd's prefix.
    if (is_sep(path.front())) parts.clear();
    split_into(path, true);
    std::string out(cwd.substr(0, cwd_prefix.length));
    for (const std::string_view part : parts) {
      out += '\\';
      out += part;
    }
    // With no parts left the result is the root, as in "\\?\C:\".
    if (parts.empty()) out += '\\';
    return out;
  }

  // cwd "C:\work" with "\tmp" gives "C:\tmp". A cwd without a prefix adds nothing, so the path
  // comes back as it is.
  if (!path.empty() && is_sep(path.front())) {
    std::string out(cwd.substr(0, cwd_prefix.length));
    out += path;
    return out;
  }
  std::string out(cwd);
  // "C:" with "x" gives the drive-relative "C:x". An empty path under "C:\work" gives "C:\work\".
  const bool bare_drive = cwd_prefix.kind == PrefixKind::Drive && cwd.size() == 2;
  if (!out.empty() && !is_sep(out.back()) && !bare_drive) out += '\\';
  out += path;
  return out;
}

}  // namespace velloc::tray
