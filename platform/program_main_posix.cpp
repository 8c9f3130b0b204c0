#include <csignal>

#include "platform/program_main.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return velloc_main(std::vector<std::string>(argv, argv + argc));
}
