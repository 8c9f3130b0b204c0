#include <windows.h>

#include "platform/program_main.h"
#include "platform/windows_support.h"

// Linked with -municode, the C runtime calls wmain for console and GUI programs alike, so the
// tray needs no WinMain of its own.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(velloc::platform::win::to_utf8(argv[i]));
  return velloc_main(std::move(args));
}
