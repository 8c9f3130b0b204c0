/*
 * Holds the system-independent parts of ChildProcess and the helpers built on it. A move takes
 * every field and leaves the source with -1 handles and no status; try_wait, is_running, wait and
 * wait_for rest on each system's peek_exit, drain_ready, release and wait_until. descendants_of
 * walks a parent table breadth-first, and run_capture starts a child with captured output and
 * kills it when the wait fails or times out.
 */
#include "platform/process.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace velloc::platform {

// The owner's fields are the same on every system (Windows keeps handles in them); what
// letting go of a child means is each system's reset().
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this == &other) return *this;
  // The child this owner holds is let go through reset() before its fields are overwritten.
  reset();
  pid_ = std::exchange(other.pid_, -1);
  pidfd_ = std::exchange(other.pidfd_, -1);
  out_fd_ = std::exchange(other.out_fd_, -1);
  err_fd_ = std::exchange(other.err_fd_, -1);
  job_ = std::exchange(other.job_, -1);
  released_ = std::exchange(other.released_, false);
  status_ = std::exchange(other.status_, std::nullopt);
  capture_limit_ = other.capture_limit_;
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

// Looking, waiting and reaping are the same on every system over its own peek_exit(),
// drain_ready(), release() and wait_until().
Result<std::optional<ExitStatus>> ChildProcess::try_wait(Reap reap) {
  if (pid_ <= 0) return Error("no child process");
  // Once released, the ended status stays in status_ and is returned without asking the system
  // again.
  if (released_) return status_;
  drain_ready();
  auto ended = peek_exit();
  // An error, or an empty optional for a still-running child, is returned as it is; only an ended
  // child is reaped.
  if (!ended || !*ended) return ended;
  if (reap == Reap::Yes) release();
  return status_;
}

bool ChildProcess::is_running() {
  auto ended = try_wait(Reap::No);
  return ended.ok() && !ended->has_value();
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

std::vector<int> descendants_of(int root, std::span<const ProcessLink> table) {
  std::vector<int> found;
  std::vector<int> frontier{root};
  // seen starts with root and grows with each pid found, so cycles or repeated links cannot loop
  // or list a pid twice, and root is never listed: pid 2 under 1, 3 under 2, 4 under 1 give 2, 4,
  // then 3.
  std::set<int> seen{root};
  while (!frontier.empty()) {
    std::vector<int> next;
    for (const int parent : frontier) {
      for (const ProcessLink& link : table) {
        if (link.parent == parent && seen.insert(link.pid).second) {
          found.push_back(link.pid);
          next.push_back(link.pid);
        }
      }
    }
    frontier = std::move(next);
  }
  return found;
}

Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout) {
  options.stdin_mode = Stdin::Null;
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
  return Error(ErrorCode::timed_out, fmt::format("{} did not end within {} ms and was killed",
                                                 text::utf8_lossy(options.program.string()), timeout.count()));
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
