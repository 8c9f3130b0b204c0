#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/find_program.h"

extern char** environ;

namespace velloc::platform {

namespace {

Error errno_error(int err) { return Error::from_errc(std::error_code(err, std::system_category())); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Children whose owner was dropped while they still ran; released once they end so that
// they do not stay zombies for the life of the agent.
std::mutex g_orphans_mutex;
std::vector<pid_t> g_orphans;  // guarded by g_orphans_mutex

void reap_orphans() {
  std::lock_guard lock(g_orphans_mutex);
  std::erase_if(g_orphans, [](pid_t pid) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, 0};
  return ExitStatus{0, info.si_status};
}

ExitStatus from_wait_status(int st) {
  if (WIFSIGNALED(st)) return ExitStatus{0, WTERMSIG(st)};
  return ExitStatus{WEXITSTATUS(st), 0};
}

// A close-on-exec pipe whose ends are both above the standard descriptors: when this process
// runs without a standard stream, pipe() could hand out 0, 1 or 2, and the child's
// descriptor set-up would then overwrite one end with another.
Status make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      close_fd(fds[0]);
      close_fd(fds[1]);
      return errno_error(err);
    }
  }
  return {};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

int set_stream(posix_spawn_file_actions_t* fa, int target, Stdio mode, int pipe_write_end) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    case Stdio::Capture:
      return ::posix_spawn_file_actions_adddup2(fa, pipe_write_end, target);
  }
  return 0;
}

// Reads what the pipe holds without blocking; closes it at end of file.
void drain_fd(int& fd, std::string& into, size_t limit) {
  char buf[65536];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buf, std::min(static_cast<size_t>(n), room));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    close_fd(fd);  // end of file, or an error that will not go away
  }
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  reap_orphans();

  const std::string& given = options.program.native();
  std::filesystem::path exe;
  if (given.empty()) return errno_error(ENOENT);
  if (given.find('/') == std::string::npos) {
    auto found = find_program(given);
    if (!found) return errno_error(ENOENT);
    exe = std::move(*found);
  } else {
    std::error_code ec;
    exe = std::filesystem::absolute(options.program, ec);
    if (ec) return Error::from_errc(ec);
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_pipes = [&] {
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
  };
  if (options.stdout_mode == Stdio::Capture) {
    if (auto s = make_pipe(out_pipe); !s) return std::move(s).error();
  }
  if (options.stderr_mode == Stdio::Capture) {
    if (auto s = make_pipe(err_pipe); !s) {
      close_pipes();
      return std::move(s).error();
    }
  }

  FileActions fa;
  SpawnAttr attr;
  int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = set_stream(fa.get(), 1, options.stdout_mode, out_pipe[1]);
  if (rc == 0) rc = set_stream(fa.get(), 2, options.stderr_mode, err_pipe[1]);
  if (rc == 0 && !options.working_dir.empty())
    rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), options.working_dir.c_str());
  // Descriptors opened by libraries without close-on-exec (or by another thread between
  // its open and its fcntl) must not reach the child either: a child holding our lock file
  // or a socket would keep it alive after we end.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);

  // The agent ignores SIGPIPE and blocks nothing on purpose, but an ignored disposition
  // survives exec: give the child the default for every signal and an empty mask.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc != 0) {
    close_pipes();
    return errno_error(rc);
  }

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(given.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, exe.c_str(), fa.get(), attr.get(), argv.data(), environ);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_pipes();
    return errno_error(rc);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.capture_limit_ = options.capture_limit;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  for (int fd : {child.out_fd_, child.err_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Optional: without it waits with a deadline fall back to short polling slices.
  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw system call.
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  reset();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  out_fd_ = std::exchange(other.out_fd_, -1);
  err_fd_ = std::exchange(other.err_fd_, -1);
  released_ = std::exchange(other.released_, false);
  status_ = std::exchange(other.status_, std::nullopt);
  capture_limit_ = other.capture_limit_;
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  close_all();
  if (pid_ > 0 && !released_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      std::lock_guard lock(g_orphans_mutex);
      g_orphans.push_back(pid_);
    }
  }
  pid_ = -1;
  released_ = false;
}

void ChildProcess::close_all() {
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void ChildProcess::drain_ready() {
  drain_fd(out_fd_, out_, capture_limit_);
  drain_fd(err_fd_, err_, capture_limit_);
}

Result<std::optional<ExitStatus>> ChildProcess::peek_exit() {
  if (status_) return status_;
  siginfo_t info{};
  info.si_pid = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = from_siginfo(info);
  return status_;
}

// The child has ended: take the rest of its output and free its process-table entry.
void ChildProcess::release() {
  drain_ready();
  close_all();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ && !status_) status_ = from_wait_status(st);
  released_ = true;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait(Reap reap) {
  if (pid_ <= 0) return Error("no child process");
  if (released_) return status_;
  drain_ready();
  auto ended = peek_exit();
  if (!ended || !*ended) return ended;
  if (reap == Reap::Yes) release();
  return status_;
}

bool ChildProcess::is_running() {
  auto ended = try_wait(Reap::No);
  return ended.ok() && !ended->has_value();
}

Result<std::optional<ExitStatus>> ChildProcess::wait_until(
    std::optional<Clock::time_point> deadline) {
  if (pid_ <= 0) return Error("no child process");
  if (released_) return status_;
  // Without a pidfd nothing wakes the poll when the child ends while its pipes are closed
  // (or held open by a descendant), so poll in slices and look again.
  constexpr int kSliceMs = 20;
  for (;;) {
    drain_ready();
    auto ended = peek_exit();
    if (!ended) return ended;
    if (*ended) {
      release();
      return status_;
    }
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return std::optional<ExitStatus>{};
      timeout_ms = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    if (pidfd_ < 0) timeout_ms = timeout_ms < 0 ? kSliceMs : std::min(timeout_ms, kSliceMs);
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {out_fd_, err_fd_, pidfd_}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    if (::poll(fds, n, timeout_ms) < 0 && errno != EINTR) return errno_error(errno);
  }
}

Result<ExitStatus> ChildProcess::wait() {
  auto ended = wait_until(std::nullopt);
  if (!ended) return std::move(ended).error();
  if (!*ended) return Error("child state unknown after wait");
  return **ended;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  return wait_until(Clock::now() + timeout);
}

Status ChildProcess::terminate() {
  if (pid_ <= 0) return Error("no child process");
  if (released_) return {};
  // An ended but unreleased child is a zombie: the signal is accepted and does nothing.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return errno_error(errno);
  return {};
}

Status ChildProcess::kill_tree() {
  if (pid_ <= 0) return Error("no child process");
  // Once released, the group id may belong to somebody else.
  if (released_) return {};
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) return errno_error(errno);
  return {};
}

Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout) {
  options.stdout_mode = Stdio::Capture;
  options.stderr_mode = Stdio::Capture;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::move(child).error();
  auto ended = child->wait_for(timeout);
  if (ended && *ended) {
    return CapturedRun{**ended, child->take_stdout(), child->take_stderr()};
  }
  (void)child->kill_tree();
  (void)child->terminate();
  (void)child->wait();
  if (!ended) return std::move(ended).error();
  return Error(fmt::format("{} did not end within {} ms and was killed",
                           text::utf8_lossy(options.program.native()), timeout.count()));
}

Result<CapturedRun> run_capture(const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  return run_capture(std::move(options), timeout);
}

}  // namespace velloc::platform
