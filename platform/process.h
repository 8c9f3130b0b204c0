// Child processes of both programs: start an outside program without a shell in its own
// process group, test it without waiting, capture its output, and end it or its whole tree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace velloc::platform {

// How one of the child's standard output streams is connected. The child inherits no other
// descriptor (or handle) of ours.
enum class Stdio : uint8_t {
  // The caller's own stream. POSIX: the null device in its place when that stream is a pipe or
  // a socket, whose reader may go away while the child runs; the child's next write would then
  // end it with SIGPIPE (terminals, files and devices are passed on as they are).
  Inherit,
  Null,     // the null device: written output is discarded
  Capture,  // a pipe that this process drains into a buffer while it waits or polls
};

// How the child's standard input is connected.
enum class Stdin : uint8_t {
  Inherit,  // the caller's own standard input (none when the caller has none)
  Null,     // the null device: reads see end of file at once
};

struct SpawnOptions {
  // A name without '/' is searched in PATH (find_program); a relative path is taken against
  // the caller's current folder, never against `working_dir`.
  std::filesystem::path program;
  // The arguments after the program name, passed as they are (no shell, no quoting).
  std::vector<std::string> args;
  // The child's working folder; empty keeps the caller's.
  std::filesystem::path working_dir;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  Stdin stdin_mode = Stdin::Inherit;
  // Bytes kept per captured stream; what comes after is still read and then dropped.
  size_t capture_limit = size_t{8} << 20;
  // Windows: start the child without a console window of its own (CREATE_NO_WINDOW).
  // Elsewhere a child never gets a window, so this changes nothing there.
  bool no_console_window = false;
  // The system ends the child when this process ends, however it ends (a crash or a kill
  // included), so that a server started for us never outlives every owner that could stop
  // it. Linux: SIGKILL as the child's parent-death signal, set before the program runs and
  // tied to a thread of ours that lives as long as the process (the signal follows the
  // thread that started the child, not the process); a child whose parent is already gone by
  // then ends before the program runs. Covers the child; what it starts is its own affair.
  // Windows: the child joins a process-wide Job Object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE
  // whose handle only this process holds, so it and everything it starts end with us.
  bool end_with_this_process = false;
  // Windows: the child starts in a Job Object of its own, without kill-on-close (so the child
  // outlives us when we are killed), and kill_tree ends that job: the child and everything it
  // started, wherever it sits in the tree, but for the processes that left the job as they
  // started (`break_away_from_job`), which the job allows. Elsewhere kill_tree follows parent
  // links and this changes nothing.
  bool own_job = false;
  // Windows: the child starts outside the Job Objects this process belongs to
  // (CREATE_BREAKAWAY_FROM_JOB), so that ending them (a tree kill of this process by the one
  // that started it) leaves the child and what it starts running. Where a job of ours does not
  // allow that, the child starts inside it, as any other. Elsewhere every child has a process
  // group of its own anyway, and this changes nothing.
  bool break_away_from_job = false;
};

// How a process ended: by itself with an exit code, or by a signal.
struct ExitStatus {
  int code = 0;    // the exit code when `signal` is 0
  int signal = 0;  // the signal that ended the process, 0 when it exited by itself
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Whether a test that finds the process ended also releases it. An unreleased ended process
// keeps its id (and process group id) reserved, so a later tree kill cannot hit a stranger.
enum class Reap : uint8_t { No, Yes };

// The one owner of a started child process and its capture pipes. Move-only; not
// thread-safe (callers that share one keep it under their own lock). Dropping the owner
// neither waits for nor stops the child: a child that still runs is left running, as closing
// a process handle does, and is released in the background as soon as it ends (POSIX: by a
// thread of ours that waits for every such child, so none stays a zombie).
class ChildProcess {
 public:
  // Starts the program. Fails with the system's error text (e.g. "No such file or
  // directory" for a program that is not found, or a working folder that does not exist).
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The process id; also the id of the child's own process group.
  int pid() const { return pid_; }

  // Never blocks: nothing while the child runs, its exit status once it has ended. Drains
  // whatever captured output is waiting. Fails when the state cannot be read.
  Result<std::optional<ExitStatus>> try_wait(Reap reap = Reap::No);

  // True while the child runs; an ended child and a state that cannot be read both give false.
  bool is_running();

  // Blocks until the child ends, draining captured output meanwhile; releases the child.
  Result<ExitStatus> wait();

  // Like wait, but gives nothing when the child still runs after `timeout`.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);

  // Forcibly ends the child itself (SIGKILL). A child that has already ended counts as
  // ended; does not wait. Linux: the signal goes through a process descriptor taken right
  // after the start, so that it never reaches a process that took over the id of a child the
  // system released on its own (as it does at once while SIGCHLD is ignored).
  Status terminate();

  // Forcibly ends the child and every descendant: kill_process_tree on the child (Linux:
  // through the same descriptor; Windows: the child's id, which our process handle reserves,
  // or, for a child started with `own_job`, its job). The child is not released: wait for it
  // afterwards. Does nothing once the child has been released (its id may belong to somebody
  // else by then).
  Status kill_tree();

  // The captured bytes so far (empty for a stream that is not captured).
  const std::string& captured_stdout() const { return out_; }
  const std::string& captured_stderr() const { return err_; }
  std::string take_stdout() { return std::move(out_); }
  std::string take_stderr() { return std::move(err_); }

 private:
  ChildProcess() = default;
  using Clock = std::chrono::steady_clock;
  Result<std::optional<ExitStatus>> wait_until(std::optional<Clock::time_point> deadline);
  Result<std::optional<ExitStatus>> peek_exit();
  void drain_ready();
  void release();
  void reset();
  void close_all();

  int pid_ = -1;
  int pidfd_ = -1;       // a descriptor that becomes readable when the child ends, or -1
  int out_fd_ = -1;      // read end of the stdout pipe, or -1
  int err_fd_ = -1;      // read end of the stderr pipe, or -1
  int job_ = -1;         // Windows: the child's own Job Object (`own_job`), or -1
  bool released_ = false;
  std::optional<ExitStatus> status_;
  size_t capture_limit_ = 0;
  std::string out_;
  std::string err_;
};

// Forcibly ends process `pid` and every descendant of it, like "taskkill /PID pid /T /F": the
// descendants are found by following parent links in the system's process table, so those
// that moved to a process group or session of their own are found too; a process whose
// parent has already ended (and was adopted elsewhere) is out of reach, as with taskkill.
// Linux: each process found is stopped (SIGSTOP) at once, so that none can start another
// between the look-up and the kill, and the look-up goes on (each thread's list of children,
// then the whole table) until every member has stopped and a look after that finds nobody
// new, for at most `wait_limit` (a member in uninterruptible sleep cannot stop and holds it
// that long). Then every one gets SIGKILL through a process descriptor (so a reused id is
// never hit), and the call waits, at most `wait_limit` again, until they have ended. `pid`
// must be a process the caller owns and has not released (an unreaped child keeps its id).
// Fails when `pid` is not above 1, is this process, or cannot be signalled (for example it
// does not exist); descendants that cannot be signalled are skipped. Blocking: run it on the
// blocking threads.
Status kill_process_tree(int pid, std::chrono::milliseconds wait_limit = std::chrono::seconds(5));

// One row of the process table: a process and its parent.
struct ProcessLink {
  int pid = 0;
  int parent = 0;
};

// Every descendant of `root` in `table` (children, their children, ...), nearest first, `root`
// itself excluded. A cycle in the table (ids reused while it was read) ends nothing early and
// gives no process twice.
std::vector<int> descendants_of(int root, std::span<const ProcessLink> table);

// What a completed run_capture gives.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes, not checked for UTF-8
  std::string stderr_bytes;
};

// Starts the program with both output streams captured and standard input on the null
// device, waits at most `timeout` for it to end, and gives its status and output. A child
// still running at the time-out has its whole tree killed and is released before this
// returns; that, and a failed start, is an error. Blocking: run it on the blocking threads.
Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout);
Result<CapturedRun> run_capture(const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout);

}  // namespace velloc::platform
