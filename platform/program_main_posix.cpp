#include <fcntl.h>

#include <cerrno>
#include <csignal>

#include "platform/program_main.h"

namespace {

// A standard descriptor that we were started without would go to the next file we open (the
// lock file, a socket), and what we write to standard output would land in that file. Each
// open takes the lowest free number, so filling them in order puts the null device on each.
// Left inheritable: these are the standard streams our children get.
void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_descriptors();  // before anything else opens a descriptor
  // A write to a closed pipe or socket must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec, and with it the system releases every ended child at once:
  // its id is free for anybody before we have looked at it, let alone stopped its tree.
  std::signal(SIGCHLD, SIG_DFL);
  return velloc_main(std::vector<std::string>(argv, argv + argc));
}
