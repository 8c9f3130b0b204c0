// File names of programs: Windows gives them the ".exe" ending, POSIX systems none.
#pragma once

#include <string>
#include <string_view>

namespace velloc::platform {

#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
// What a user of this system calls a program file, in help texts.
inline constexpr std::string_view kProgramFileWord = "exe";
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr std::string_view kProgramFileWord = "program";
#endif

// The file name of the program `stem` on this system ("rpc-server" -> "rpc-server.exe" on Windows).
inline std::string executable_name(std::string_view stem) {
  std::string name(stem);
  name += kExecutableSuffix;
  return name;
}

}  // namespace velloc::platform
