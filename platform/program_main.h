// The entry of both programs. The system's entry point (main on POSIX, wmain on Windows, where
// the command line is UTF-16) lives in the small `platform_main` library and calls
// velloc_main with the arguments as UTF-8; each program defines velloc_main.
#pragma once

#include <string>
#include <vector>

// The program's body: the arguments with the program name first; gives the exit status.
int velloc_main(std::vector<std::string> args);
