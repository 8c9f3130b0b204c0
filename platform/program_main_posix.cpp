#include <csignal>

#include "platform/program_main.h"

int main(int argc, char** argv) {
  // A write to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec, and with it the system releases every ended child at once:
  // its id is free for anybody before we have looked at it, let alone stopped its tree.
  std::signal(SIGCHLD, SIG_DFL);
  return velloc_main(std::vector<std::string>(argv, argv + argc));
}
