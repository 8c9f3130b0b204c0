#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/program_main.h"
#include "platform/windows_support.h"

// Linked with -municode, the C runtime calls wmain for console and GUI programs alike, so the
// tray needs no WinMain of its own.
int wmain(int argc, wchar_t** argv) {
  // The bytes the program writes, exactly: the C runtime's text mode would turn every line
  // feed into a carriage return and a line feed. A GUI program started without standard
  // handles has streams without a descriptor (the UCRT gives -2), and _setmode with one of those
  // ends the program in the invalid-parameter handler.
  for (FILE* stream : {stdout, stderr}) {
    if (const int fd = _fileno(stream); fd >= 0) _setmode(fd, _O_BINARY);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(velloc::platform::win::to_utf8(argv[i]));
  return velloc_main(std::move(args));
}
