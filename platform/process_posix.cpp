#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/find_program.h"
#include "platform/errno_error.h"

extern char** environ;

namespace velloc::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

int sys_pidfd_open(pid_t pid) {
  // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, hence the raw system calls.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The one T of this process, whose constructor starts a thread that serves it for ever: made
// on first use and never freed.
template <class T>
T& lasting_instance() {
  static std::mutex mutex;
  static T* instance = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(mutex);
  // After a fork without exec the thread is gone in the new process: start another.
  if (instance == nullptr || owner != ::getpid()) {
    instance = new T();
    owner = ::getpid();
  }
  return *instance;
}

// Releases the children whose owner was dropped while they still ran, each as soon as it
// ends, so that none stays a zombie until something else happens to look. One thread, started
// with the first such child and living as long as the process, waits on their process
// descriptors and on a pipe that announces a newcomer; a child without a descriptor (a kernel
// before 5.3) is looked at every kBlindLookMs instead.
class Reaper {
 public:
  static Reaper& instance() { return lasting_instance<Reaper>(); }

  // Takes over the child and its process descriptor (-1 for none).
  void adopt(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mutex_);
      orphans_.push_back(Orphan{pid, pidfd});
    }
    if (wake_[1] >= 0) {
      const char byte = 0;
      // Non-blocking: a full pipe already wakes the thread.
      (void)!::write(wake_[1], &byte, 1);
    }
  }

 private:
  struct Orphan {
    pid_t pid;
    int pidfd;
  };
  static constexpr int kBlindLookMs = 500;
  template <class T>
  friend T& lasting_instance();

  Reaper() {
    if (make_pipe(wake_)) {
      for (const int fd : wake_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::thread([this] { serve(); }).detach();
  }

  [[noreturn]] void serve() {
    for (;;) {
      std::vector<pollfd> fds;
      if (wake_[0] >= 0) fds.push_back(pollfd{wake_[0], POLLIN, 0});
      bool blind = wake_[0] < 0;
      {
        std::lock_guard lock(mutex_);
        std::erase_if(orphans_, [](Orphan& o) {
          const pid_t r = ::waitpid(o.pid, nullptr, WNOHANG);
          if (r == 0 || (r < 0 && errno != ECHILD)) return false;
          close_fd(o.pidfd);
          return true;
        });
        for (const Orphan& o : orphans_) {
          if (o.pidfd >= 0) {
            fds.push_back(pollfd{o.pidfd, POLLIN, 0});
          } else {
            blind = true;
          }
        }
      }
      if (::poll(fds.data(), fds.size(), blind ? kBlindLookMs : -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBlindLookMs));
      }
      char buf[64];
      while (wake_[0] >= 0 && ::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::mutex mutex_;  // guards orphans_
  std::vector<Orphan> orphans_;
};

// Everything the child does between fork and exec, prepared beforehand: after a fork in a
// threaded process only async-signal-safe calls may run, so nothing here allocates.
struct ChildPlan {
  const char* exe = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  const char* working_dir = nullptr;  // nullptr: keep ours
  bool stdin_null = false;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  int out_write = -1;
  int err_write = -1;
  int report_fd = -1;  // close-on-exec pipe: gets errno when the exec does not happen
  bool end_with_parent = false;
  pid_t parent = 0;
};

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Puts `fd` (or the null device opened with `flags`) on `target`.
int child_stream(int target, bool null_device, int flags, int fd) {
  if (null_device) {
    fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0) return errno;
  }
  if (fd < 0) return 0;  // inherited as it is
  // dup2 onto itself would keep close-on-exec; a fresh open can land on the target.
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
  return ::dup2(fd, target) < 0 ? errno : 0;
}

// Whether our own stream `fd` is a pipe or a socket: its reader may go away while the child
// runs (the agent's output piped into a pager that is closed), and the child's next write then
// ends it, since it gets SIGPIPE's default back. A terminal, a file or a device cannot break so.
bool breakable(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  const int report = plan.report_fd;
  if (plan.end_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, errno);
    // The parent may have ended between the fork and the prctl: the signal would never come.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  // Its own process group, so that a console interrupt for ours does not reach it.
  if (::setpgid(0, 0) != 0) child_fail(report, errno);
  // Ignored dispositions (the agent ignores SIGPIPE) and our handlers must not carry over.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Looked at before standard input is set up, which may briefly take a free slot among 0-2.
  const bool out_null = plan.stdout_mode == Stdio::Null || (plan.stdout_mode == Stdio::Inherit && breakable(1));
  const bool err_null = plan.stderr_mode == Stdio::Null || (plan.stderr_mode == Stdio::Inherit && breakable(2));
  int rc = child_stream(0, plan.stdin_null, O_RDONLY, -1);
  if (rc == 0) {
    rc = child_stream(1, out_null, O_WRONLY, plan.stdout_mode == Stdio::Capture ? plan.out_write : -1);
  }
  if (rc == 0) {
    rc = child_stream(2, err_null, O_WRONLY, plan.stderr_mode == Stdio::Capture ? plan.err_write : -1);
  }
  if (rc != 0) child_fail(report, rc);
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) child_fail(report, errno);
  // Descriptors opened by libraries without close-on-exec (or by another thread between its
  // open and its fcntl) must not reach the program either: a child holding our lock file or
  // a socket would keep it alive after we end. Marked rather than closed, so the report pipe
  // stays usable until the exec itself.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    const int limit = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 16));
    for (int fd = 3; fd < limit; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  ::execve(plan.exe, plan.argv, plan.envp);
  child_fail(report, errno);
}

// A started child: its id and process descriptor (-1 without one), or the errno of the first
// step that failed.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

// Forks and starts the child. Every signal is blocked around the fork, so that no handler of
// ours runs in the child before it has put the defaults back.
Started fork_and_exec(ChildPlan plan) {
  int report[2] = {-1, -1};
  if (auto s = make_pipe(report); !s) return {-1, -1, EMFILE};
  plan.report_fd = report[1];
  plan.parent = ::getpid();

  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_errno = errno;
  // Taken first thing, while the child cannot have been released yet: every later signal goes
  // through it, never through the bare id, which the system hands out again once the child is
  // released (at once when this process ignores SIGCHLD).
  const int pidfd = pid > 0 ? sys_pidfd_open(pid) : -1;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close_fd(report[1]);
  if (pid < 0) {
    close_fd(report[0]);
    return {-1, -1, fork_errno};
  }

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    if (pidfd >= 0) ::close(pidfd);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return {-1, -1, child_errno};
  }
  return {pid, pidfd, 0};
}

// The thread that starts the children that must end with this process. The parent-death
// signal fires when the thread that forked the child ends, not the process, and the other
// threads of ours (pools, tasks) may end long before the process does; this one never ends.
class LastingSpawner {
 public:
  static LastingSpawner& instance() { return lasting_instance<LastingSpawner>(); }

  // Runs fork_and_exec on the lasting thread and waits for it; one caller at a time.
  Started fork_and_exec_here(const ChildPlan& plan) {
    std::lock_guard one_at_a_time(call_mutex_);
    std::unique_lock lock(mutex_);
    request_ = &plan;
    done_ = false;
    wake_.notify_all();
    finished_.wait(lock, [&] { return done_; });
    request_ = nullptr;
    return result_;
  }

 private:
  template <class T>
  friend T& lasting_instance();

  LastingSpawner() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return request_ != nullptr && !done_; });
      result_ = fork_and_exec(*request_);
      done_ = true;
      finished_.notify_all();
    }
  }

  std::mutex call_mutex_;  // held by the one caller whose request is served
  std::mutex mutex_;       // guards request_, done_, result_
  std::condition_variable wake_;
  std::condition_variable finished_;
  const ChildPlan* request_ = nullptr;
  bool done_ = false;
  Started result_;
};

// One /proc/<pid>/stat line: the parent and the state letter. The name field may hold any
// byte, ')' and blanks included, so the fields are read after the last ')'.
struct StatLine {
  int parent = 0;
  char state = 0;
};

// Reads a small /proc file whole; false when it cannot be opened or read.
bool read_small_file(const char* path, std::string& into) {
  into.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    return n == 0;
  }
}

std::optional<StatLine> read_stat_file(const char* path) {
  std::string text;
  if (!read_small_file(path, text)) return std::nullopt;
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 4 >= text.size()) return std::nullopt;
  StatLine line;
  line.state = text[paren + 2];
  const char* p = text.data() + paren + 4;
  const char* end = text.data() + text.size();
  int value = 0;
  const auto [ptr, ec] = std::from_chars(p, end, value);
  if (ec != std::errc()) return std::nullopt;
  line.parent = value;
  return line;
}

std::optional<StatLine> read_stat(int pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  return read_stat_file(path);
}

// The numeric entries of a /proc folder (processes, or a process's threads).
std::vector<int> numeric_entries(const char* folder) {
  std::vector<int> ids;
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    int id = 0;
    const char* name = entry->d_name;
    const auto [ptr, ec] = std::from_chars(name, name + std::strlen(name), id);
    if (ec == std::errc() && *ptr == '\0' && id > 0) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

std::vector<ProcessLink> read_process_table() {
  std::vector<ProcessLink> table;
  for (const int pid : numeric_entries("/proc")) {
    if (auto line = read_stat(pid)) table.push_back(ProcessLink{pid, line->parent});
  }
  return table;
}

// Ended, or stopped: in neither state can a thread start another process.
bool is_still(char state) { return state == 'T' || state == 't' || state == 'Z' || state == 'X'; }

// Whether each thread keeps the list of the children it started (Linux since 3.5, when built
// with it). Reading those is far cheaper than reading the whole process table, and misses no
// newcomer for where its id falls: once ids have wrapped around, a new process gets an id that
// a walk of the table in id order may have passed already.
bool children_lists_available() {
  static const bool available = ::access("/proc/thread-self/children", R_OK) == 0;
  return available;
}

// One look at a process: whether every thread of it had stopped (or it had ended) and, read
// after each thread's state, the children of each thread. A stopped process is signalled as a
// whole, but each thread stops on its own: one that was inside fork() finishes it first, so
// the main thread's state alone does not say that no child is still on its way.
struct Look {
  bool still = true;
  std::vector<int> children;
};

Look look_at(int pid, bool with_children) {
  Look look;
  char folder[48];
  std::snprintf(folder, sizeof folder, "/proc/%d/task", pid);
  std::string text;
  for (const int tid : numeric_entries(folder)) {
    char path[80];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", pid, tid);
    if (const std::optional<StatLine> line = read_stat_file(path); line && !is_still(line->state)) look.still = false;
    if (!with_children) continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, tid);
    if (!read_small_file(path, text)) continue;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      int child = 0;
      const auto [next, ec] = std::from_chars(p, end, child);
      if (ec == std::errc() && child > 0) look.children.push_back(child);
      p = ec == std::errc() ? next : p + 1;
      while (p < end && *p == ' ') ++p;
    }
  }
  return look;
}

// Signals a child of ours through the descriptor taken at its start; without one, through its
// id only while the system still reports it as our unreleased child.
int signal_child(pid_t pid, int pidfd, int sig) {
  if (pidfd >= 0) return sys_pidfd_send_signal(pidfd, sig);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  return ::kill(pid, sig);
}

// The tree kill on `pid`, whose process descriptor `root_pidfd` (borrowed; -1 for none) the
// caller took while the process was known to be its own.
Status kill_tree_of(int pid, int root_pidfd, std::chrono::milliseconds wait_limit) {
  if (pid <= 1 || pid == ::getpid()) return errno_error(EINVAL);
  struct Target {
    int pid;
    int pidfd;
    bool owned;    // the descriptor is ours to close
    bool settled;  // seen stopped, and its children read after that: it can start nothing more
  };
  std::vector<Target> targets;
  std::set<int> known;
  auto close_all = [&] {
    for (Target& t : targets) {
      if (t.owned) close_fd(t.pidfd);
    }
  };
  auto signal = [](const Target& t, int sig) {
    return t.pidfd >= 0 ? sys_pidfd_send_signal(t.pidfd, sig) : ::kill(t.pid, sig);
  };
  targets.push_back(Target{pid, root_pidfd, false, false});
  known.insert(pid);
  if (signal(targets[0], SIGSTOP) != 0) return errno_error(errno);
  auto adopt = [&](int found) {
    if (known.contains(found)) return false;
    Target t{found, sys_pidfd_open(found), true, false};
    // The descriptor pins the process; checking the parent after opening it makes sure it is
    // the one that was looked at, not a newcomer that got a freed id.
    const std::optional<StatLine> line = read_stat(found);
    if (!line || !known.contains(line->parent) || signal(t, SIGSTOP) != 0) {
      close_fd(t.pidfd);
      return false;
    }
    targets.push_back(t);
    known.insert(found);
    return true;
  };

  // Stop, look, repeat, until every member has stopped and a look after that finds nobody
  // new. Bounded in time, not in rounds: under load a round can take long, and a tree that
  // still grows when the walk gives up loses the members it started meanwhile to init. A
  // member that cannot stop (uninterruptible sleep) holds the walk until the limit; what is
  // found by then is killed anyway.
  const bool lists = children_lists_available();
  const auto walk_deadline = std::chrono::steady_clock::now() + wait_limit;
  for (;;) {
    bool grew = false;
    bool waiting = false;
    const size_t count = targets.size();
    for (size_t i = 0; i < count; ++i) {
      if (targets[i].settled) continue;
      const Look look = look_at(targets[i].pid, lists);
      for (const int child : look.children) grew = adopt(child) || grew;
      waiting = waiting || !look.still;
      // Without the lists a stopped member is done with once the table is read below.
      targets[i].settled = look.still;
    }
    // A thread's list is only complete while none of its children starts or ends during the
    // read, so the whole table is read before the walk ends (and every round without lists).
    const bool whole_table = !lists || (!grew && !waiting);
    if (whole_table) {
      for (const int found : descendants_of(pid, read_process_table())) grew = adopt(found) || grew;
    }
    if (whole_table && !grew && !waiting) break;
    if (std::chrono::steady_clock::now() >= walk_deadline) break;
    if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const Target& t : targets) (void)signal(t, SIGKILL);

  // A process descriptor becomes readable once its process has ended, a zombie included.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  for (const Target& t : targets) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (t.pidfd >= 0) {
        pollfd fd{t.pidfd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) < 0 && errno == EINTR) continue;
        break;
      }
      const std::optional<StatLine> line = read_stat(t.pid);
      if (!line || line->state == 'Z' || line->state == 'X' || left.count() <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  close_all();
  return {};
}

}  // namespace

Status kill_process_tree(int pid, std::chrono::milliseconds wait_limit) {
  if (pid <= 1 || pid == ::getpid()) return errno_error(EINVAL);
  const int pidfd = sys_pidfd_open(pid);
  Status killed = kill_tree_of(pid, pidfd, wait_limit);
  if (pidfd >= 0) ::close(pidfd);
  return killed;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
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

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(given.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  ChildPlan plan;
  plan.exe = exe.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  plan.stdin_null = options.stdin_mode == Stdin::Null;
  plan.stdout_mode = options.stdout_mode;
  plan.stderr_mode = options.stderr_mode;
  plan.out_write = out_pipe[1];
  plan.err_write = err_pipe[1];
  plan.end_with_parent = options.end_with_this_process;

  Started started;
  if (options.end_with_this_process) {
    started = LastingSpawner::instance().fork_and_exec_here(plan);
  } else {
    started = fork_and_exec(plan);
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (started.pid < 0) {
    close_pipes();
    return errno_error(started.error);
  }
  const pid_t pid = started.pid;

  ChildProcess child;
  child.pid_ = pid;
  child.capture_limit_ = options.capture_limit;
  child.out_fd_ = out_pipe[0];
  child.err_fd_ = err_pipe[0];
  for (int fd : {child.out_fd_, child.err_fd_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // Optional (a kernel before 5.3 has none): waits with a deadline then fall back to short
  // polling slices, and signals to the id while the child is still unreleased.
  child.pidfd_ = started.pidfd;
  return child;
}

void ChildProcess::reset() {
  if (pid_ > 0 && !released_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == 0) Reaper::instance().adopt(pid_, std::exchange(pidfd_, -1));
  }
  close_all();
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

Status ChildProcess::terminate() {
  if (pid_ <= 0) return Error("no child process");
  if (released_) return {};
  // An ended but unreleased child is a zombie: the signal is accepted and does nothing. One
  // that the system released on its own (ECHILD, ESRCH) has ended as well.
  if (signal_child(pid_, pidfd_, SIGKILL) != 0 && errno != ESRCH && errno != ECHILD) return errno_error(errno);
  return {};
}

Status ChildProcess::kill_tree() {
  if (pid_ <= 0) return Error("no child process");
  // Once released, the id may belong to somebody else.
  if (released_) return {};
  // The same limit as kill_process_tree's by default.
  Status killed =
      signal_child(pid_, pidfd_, 0) == 0 ? kill_tree_of(pid_, pidfd_, std::chrono::seconds(5)) : errno_error(errno);
  // An ended but unreleased child is a zombie: nothing of its tree is left to end.
  if (!killed && peek_exit().ok() && status_) return {};
  return killed;
}

}  // namespace velloc::platform
