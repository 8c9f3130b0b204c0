#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/tests/test_dir.h"
#include "platform/tests/windows_helper.h"
#include "platform/windows_support.h"

namespace velloc::platform {
namespace {

using namespace std::chrono_literals;
using testing::helper_program;

SpawnOptions helper(std::vector<std::string> args) {
  SpawnOptions options;
  options.program = helper_program();
  options.args = std::move(args);
  return options;
}

// What the helper's "args" mode prints for the arguments.
std::string echoed(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
  return out;
}

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  // The cases where the command line's quoting rules bite: blanks, quotes, backslashes before
  // a quote or at the end of a quoted argument, empty arguments, non-ASCII text.
  const std::vector<std::string> args = {
      "plain",          "two words",       "",
      "say \"hi\"",     "ends\\",          "ends with\\",
      "\\\\server\\share\\", "back\\\"quote", "tab\there",
      "a\\\\b c",       "\"",              "caf\xc3\xa9 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac",
      "--config=C:\\Program Files\\x.toml"};
  std::vector<std::string> with_mode = {"args"};
  with_mode.insert(with_mode.end(), args.begin(), args.end());
  auto run = run_capture(helper(with_mode), 30s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->stdout_bytes, echoed(args));
}

TEST(WindowsProcess, CapturesBothStreamsAndTheExitCode) {
  auto run = run_capture(helper({"exit", "7", "to stdout", "to stderr"}), 30s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(run->status, (ExitStatus{7, 0}));
  EXPECT_EQ(run->stdout_bytes, "to stdout");
  EXPECT_EQ(run->stderr_bytes, "to stderr");
}

TEST(WindowsProcess, ZeroTimeTestThenTerminateAndWait) {
  auto options = helper({"sleep", "30000"});
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  EXPECT_GT(child->pid(), 0);

  const auto before = std::chrono::steady_clock::now();
  auto state = child->try_wait();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->has_value());
  EXPECT_TRUE(child->is_running());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  auto not_yet = child->wait_for(50ms);
  ASSERT_TRUE(not_yet.ok());
  EXPECT_FALSE(not_yet->has_value());

  ASSERT_TRUE(child->terminate().ok());
  auto ended = child->wait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->success());
  EXPECT_FALSE(child->is_running());
  // An ended, released child: both still count as done.
  EXPECT_TRUE(child->terminate().ok());
  EXPECT_TRUE(child->kill_tree().ok());
}

TEST(WindowsProcess, InheritsOnlyTheListedHandles) {
  // An inheritable pipe of ours that is not in the child's list: the child must not hold its
  // write end, so once we close ours the reader sees the end while the child still runs.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &sa, 0));
  win::Handle read_end(read);
  win::Handle write_end(write);

  auto options = helper({"sleep", "20000"});
  options.stdout_mode = Stdio::Capture;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  write_end.reset();

  char byte = 0;
  DWORD n = 0;
  EXPECT_FALSE(::ReadFile(read_end.get(), &byte, 1, &n, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(child->is_running());
  ASSERT_TRUE(child->terminate().ok());
  ASSERT_TRUE(child->wait().ok());
}

TEST(WindowsProcess, WorkingFolderAndStartFailures) {
  testing::TempDir dir;
  auto options = helper({"cwd"});
  options.working_dir = dir.path();
  auto run = run_capture(options, 30s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(std::filesystem::equivalent(std::filesystem::path(win::to_wide(run->stdout_bytes)), dir.path()), true);

  options.working_dir = dir.path() / "missing";
  EXPECT_FALSE(ChildProcess::spawn(options).ok());

  SpawnOptions missing;
  missing.program = "velloc-no-such-program";
  EXPECT_FALSE(ChildProcess::spawn(missing).ok());
  missing.program = dir.path() / "absent.exe";
  EXPECT_FALSE(ChildProcess::spawn(missing).ok());
}

TEST(WindowsProcess, BareNameIsFoundInTheSystemFolder) {
  // cmd.exe sits in the system folder; its name is given without the extension.
  auto run = run_capture("cmd", {"/c", "echo captured"}, 30s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->stdout_bytes.substr(0, 8), "captured");
}

bool ends_within(DWORD pid, DWORD ms) {
  win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return true;  // already gone
  return ::WaitForSingleObject(process.get(), ms) == WAIT_OBJECT_0;
}

// Starts a helper that starts a helper that starts one more, and gives the three ids.
std::vector<DWORD> start_tree(ChildProcess& child) {
  std::vector<DWORD> pids;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (pids.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    (void)child.try_wait();
    std::istringstream lines(child.captured_stdout());
    pids.clear();
    for (DWORD pid = 0; lines >> pid;) pids.push_back(pid);
    std::this_thread::sleep_for(20ms);
  }
  return pids;
}

TEST(WindowsProcess, KillTreeEndsEveryDescendant) {
  // By parent links, and through the child's own Job Object.
  for (const bool own_job : {false, true}) {
    SCOPED_TRACE(own_job ? "own job" : "parent links");
    auto options = helper({"tree", "2"});
    options.stdout_mode = Stdio::Capture;
    options.own_job = own_job;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    const std::vector<DWORD> pids = start_tree(*child);
    ASSERT_EQ(pids.size(), 3u) << child->captured_stdout();
    EXPECT_EQ(pids[0], static_cast<DWORD>(child->pid()));

    ASSERT_TRUE(child->kill_tree().ok());
    for (DWORD pid : pids) EXPECT_TRUE(ends_within(pid, 10000)) << pid;
    ASSERT_TRUE(child->wait().ok());
  }
}

// The system's tool that the tree kill runs first reports on its output ("SUCCESS: The process
// with PID ...", or under Wine its complaint about /T): none of it may reach the caller's
// streams, where the agent's log lines go.
TEST(WindowsProcess, KillProcessTreeWritesNothingToOurStreams) {
  auto run = run_capture(helper({"killtree"}), 60s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(run->status, (ExitStatus{0, 0}));
  EXPECT_EQ(run->stdout_bytes, "");
  EXPECT_EQ(run->stderr_bytes, "");
}

// A child started in a job of its own may start a program outside that job, which the child's
// tree kill then leaves running; under a job that does not allow it the program still starts,
// inside, and ends with the rest.
TEST(WindowsProcess, AProgramThatBreaksAwayOutlivesTheJobOfItsParent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool outlives;
  };
  const Case cases[] = {
      {"the child's own job lets it go", {"away"}, true},
      {"a job without breakaway keeps it in", {"away", "strict"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = helper(c.args);
    options.stdout_mode = Stdio::Capture;
    options.own_job = true;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    DWORD away = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (away == 0 && child->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::istringstream(child->captured_stdout()) >> away;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(away, 0u) << "the program was not started; the helper: " << child->captured_stdout();
    ASSERT_TRUE(child->kill_tree().ok());
    ASSERT_TRUE(child->wait().ok());
    EXPECT_EQ(!ends_within(away, 2000), c.outlives);
    win::Handle left(::OpenProcess(PROCESS_TERMINATE, FALSE, away));
    if (left.valid()) ::TerminateProcess(left.get(), 1);
  }
}

TEST(WindowsProcess, KillProcessTreeRefusesThisProcessAndStrangers) {
  EXPECT_FALSE(kill_process_tree(static_cast<int>(::GetCurrentProcessId())).ok());
  EXPECT_FALSE(kill_process_tree(0).ok());
}

TEST(WindowsProcess, AChildMadeToEndWithItsParentDoes) {
  auto options = helper({"keep"});
  options.stdout_mode = Stdio::Capture;
  auto parent = ChildProcess::spawn(options);
  ASSERT_TRUE(parent.ok()) << parent.error().one_line();
  DWORD kept = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (kept == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)parent->try_wait();
    std::istringstream(parent->captured_stdout()) >> kept;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(kept, 0u) << parent->captured_stdout();
  EXPECT_FALSE(ends_within(kept, 200));
  // A forced end of the parent, which runs none of its own clean-up.
  ASSERT_TRUE(parent->terminate().ok());
  ASSERT_TRUE(parent->wait().ok());
  EXPECT_TRUE(ends_within(kept, 10000));
}

TEST(WindowsProcess, RunCaptureKillsTheTreeAtItsTimeOut) {
  const auto before = std::chrono::steady_clock::now();
  auto run = run_capture(helper({"tree", "1"}), 1500ms);
  EXPECT_FALSE(run.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
}

}  // namespace
}  // namespace velloc::platform
