// Child processes of both programs: start an outside program without a shell in its own
// process group, test it without waiting, capture its output, and end it or its whole tree.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velloc::platform {

// How one of the child's standard output streams is connected. Standard input is always the
// null device, and the child inherits no other descriptor of ours.
enum class Stdio : uint8_t {
  Inherit,  // the caller's own stream
  Null,     // the null device: written output is discarded
  Capture,  // a pipe that this process drains into a buffer while it waits or polls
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
  // Bytes kept per captured stream; what comes after is still read and then dropped.
  size_t capture_limit = size_t{8} << 20;
  // Windows: start the child without a console window of its own (CREATE_NO_WINDOW).
  // Elsewhere a child never gets a window, so this changes nothing there.
  bool no_console_window = false;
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
// a process handle does, and is released in the background once it ends.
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
  // ended; does not wait.
  Status terminate();

  // Forcibly ends the child's whole process group, the child and every descendant that kept
  // the group (SIGKILL to the group). Does nothing once the child has been released. Does
  // not wait.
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
  bool released_ = false;
  std::optional<ExitStatus> status_;
  size_t capture_limit_ = 0;
  std::string out_;
  std::string err_;
};

// What a completed run_capture gives.
struct CapturedRun {
  ExitStatus status;
  std::string stdout_bytes;  // raw bytes, not checked for UTF-8
  std::string stderr_bytes;
};

// Starts the program with both output streams captured, waits at most `timeout` for it to
// end, and gives its status and output. A child still running at the time-out has its whole
// process group killed and is released before this returns; that, and a failed start, is an
// error. Blocking: run it on the blocking threads.
Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout);
Result<CapturedRun> run_capture(const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout);

}  // namespace velloc::platform
