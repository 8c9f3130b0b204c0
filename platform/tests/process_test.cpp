#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/find_program.h"
#include "platform/tests/test_dir.h"

namespace velloc::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Helper mode of this test binary, entered before any test runs: started with
// VELLOC_PROCESS_HELPER=<file> (and VELLOC_PROCESS_HELPER_END=1 or 0), it starts "sleep 60"
// from a thread that ends right after, writes the sleeper's id to <file>, and waits to be
// killed. Shows whether the sleeper outlives the thread that started it, and then us.
const bool g_helper_mode = [] {
  const char* file = std::getenv("VELLOC_PROCESS_HELPER");
  if (file == nullptr) return false;
  const char* end = std::getenv("VELLOC_PROCESS_HELPER_END");
  SpawnOptions options;
  options.program = "sleep";
  options.args = {"60"};
  options.end_with_this_process = end != nullptr && std::string_view(end) == "1";
  int pid = -1;
  std::thread([&] {
    auto child = ChildProcess::spawn(options);
    if (child) pid = child->pid();
  }).join();
  std::ofstream(file) << pid << "\n";
  for (;;) ::pause();
}();

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body, mode_t mode = 0755) {
  const auto path = dir / name;
  {
    std::ofstream out(path, std::ios::binary);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), mode);
  return path;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits (bounded) until `file` holds a line and gives its number.
int wait_for_pid_file(const std::filesystem::path& file) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    const std::string text = slurp(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

// The process state letter from /proc, or 0 when the process no longer exists.
// Read through getline: a process that ends between the open and the read fails the read with
// ESRCH, which an istreambuf_iterator would throw.
char proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

// The program name of `pid`, empty once it is gone.
std::string proc_comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// A process that we did not reap counts as gone once it is a zombie or has been reaped.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const char s = proc_state(pid);
    if (s == 0 || s == 'Z' || s == 'X') return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(ProcessTest, CaptureGivesOutputAndHowTheChildEnded) {
  struct Case {
    const char* name;
    std::string body;
    ExitStatus status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"success", "echo out; echo err >&2\n", {0, 0}, "out\n", "err\n"},
      {"exit code", "printf 'a'; exit 3\n", {3, 0}, "a", ""},
      {"killed", "echo before; kill -9 $$\n", {0, SIGKILL}, "before\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = write_script(dir_.path(), "s.sh", c.body);
    auto run = run_capture(script, {}, 10s);
    ASSERT_TRUE(run.ok()) << run.error().one_line();
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->status.success(), c.status == ExitStatus{});
    EXPECT_EQ(run->stdout_bytes, c.out);
    EXPECT_EQ(run->stderr_bytes, c.err);
  }
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  const auto script = write_script(dir_.path(), "args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  auto run = run_capture(script, {"a b", "$HOME", "*", "", "q\"uote"}, 10s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(run->stdout_bytes, "[a b][$HOME][*][][q\"uote]");
}

TEST_F(ProcessTest, WorkingFolderAndRelativeProgramPath) {
  std::filesystem::create_directory(dir_.path() / "work");
  write_script(dir_.path(), "pwd.sh", "pwd\n");
  // A relative program path is taken against our folder, not the child's working folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  SpawnOptions options;
  options.program = "./pwd.sh";
  options.working_dir = dir_.path() / "work";
  auto run = run_capture(options, 10s);
  std::filesystem::current_path(old);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(run->stdout_bytes, (std::filesystem::canonical(dir_.path()) / "work").string() + "\n");
}

TEST_F(ProcessTest, StartFailuresAreErrors) {
  auto missing = run_capture(dir_.path() / "nope", {}, 10s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain(), "No such file or directory");

  auto not_on_path = run_capture("velloc-no-such-tool", {}, 10s);
  ASSERT_FALSE(not_on_path.ok());
  EXPECT_EQ(not_on_path.error().plain(), "No such file or directory");

  SpawnOptions bad_dir;
  bad_dir.program = write_script(dir_.path(), "ok.sh", "exit 0\n");
  bad_dir.working_dir = dir_.path() / "missing";
  EXPECT_FALSE(ChildProcess::spawn(bad_dir).ok());
}

TEST_F(ProcessTest, ChattyChildIsDrainedAndCaptureIsBounded) {
  // Far more than a pipe holds, on both streams: the child blocks unless both are drained.
  const auto script = write_script(
      dir_.path(), "chatty.sh",
      "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done >&2\n");
  auto run = run_capture(script, {}, 20s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(run->stdout_bytes.size(), 1000000u);
  EXPECT_EQ(run->stderr_bytes.size(), 1000005u);

  SpawnOptions limited;
  limited.program = script;
  limited.capture_limit = 1000;
  auto cut = run_capture(limited, 20s);
  ASSERT_TRUE(cut.ok()) << cut.error().one_line();
  EXPECT_TRUE(cut->status.success());
  EXPECT_EQ(cut->stdout_bytes.size(), 1000u);
  EXPECT_EQ(cut->stderr_bytes.size(), 1000u);
}

TEST_F(ProcessTest, HungChildIsKilledWithItsTreeAtTheTimeOut) {
  const auto pids = dir_.path() / "pids";
  const auto script = write_script(
      dir_.path(), "hang.sh",
      "sleep 60 &\necho $! > '" + (dir_.path() / "grandchild").string() + "'\necho $$ > '" +
          pids.string() + "'\necho partial\nwait\n");
  const auto start = Clock::now();
  auto run = run_capture(script, {}, 300ms);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().is(ErrorCode::timed_out));
  EXPECT_NE(run.error().plain().find("did not end within 300 ms"), std::string::npos)
      << run.error().plain();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  const int child = wait_for_pid_file(pids);
  const int grandchild = wait_for_pid_file(dir_.path() / "grandchild");
  EXPECT_EQ(proc_state(child), 0) << "the hung child is reaped";
  EXPECT_TRUE(gone_within(grandchild, 5s)) << "the hung child's descendants are killed";
}

TEST_F(ProcessTest, KillTreeEndsChildAndDescendants) {
  const auto script = write_script(
      dir_.path(), "tree.sh",
      "sleep 60 &\necho $! > '" + (dir_.path() / "grandchild").string() + "'\nwait\n");
  SpawnOptions options;
  options.program = script;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const int grandchild = wait_for_pid_file(dir_.path() / "grandchild");
  EXPECT_TRUE(child->is_running());
  ASSERT_TRUE(child->kill_tree().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, (ExitStatus{0, SIGKILL}));
  EXPECT_TRUE(gone_within(grandchild, 5s));
  // After the release nothing is signalled any more, and the calls still succeed.
  EXPECT_TRUE(child->kill_tree().ok());
  EXPECT_TRUE(child->terminate().ok());
}

TEST(ProcessTreeTest, DescendantsFollowParentLinks) {
  struct Case {
    const char* name;
    int root;
    std::vector<ProcessLink> table;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"nearest first, strangers left out",
       10,
       {{1, 0}, {10, 1}, {12, 11}, {11, 10}, {13, 10}, {14, 12}, {20, 1}, {21, 20}},
       {11, 13, 12, 14}},
      {"no children", 10, {{10, 1}, {11, 1}}, {}},
      {"root missing from the table", 10, {{11, 10}}, {11}},
      {"cycle from reused ids", 10, {{11, 10}, {12, 11}, {10, 12}}, {11, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(descendants_of(c.root, c.table), c.expected);
  }
}

// The tree kill follows parent links, not process groups: a descendant in a session of its
// own, one behind a name with ") (" in it (the stat line's name field), and a loop that keeps
// starting short-lived processes while the kill looks are all ended.
TEST_F(ProcessTest, KillTreeReachesEveryDescendantWhateverItsGroup) {
  const auto d = dir_.path();
  write_script(d, "a) b (c", "sleep 60 &\necho $! > '" + (d / "odd").string() + "'\nwait\n");
  write_script(d, "churn.sh", "echo $$ > '" + (d / "churn").string() + "'\nwhile :; do sleep 0.001 & done\n");
  const auto script = write_script(
      d, "tree.sh",
      "setsid sleep 60 &\necho $! > '" + (d / "session").string() + "'\n'" + (d / "a) b (c").string() +
          "' &\n'" + (d / "churn.sh").string() + "' &\nwait\n");
  SpawnOptions options;
  options.program = script;
  options.stdin_mode = Stdin::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  const std::vector<int> pids = {wait_for_pid_file(d / "session"), wait_for_pid_file(d / "odd"),
                                 wait_for_pid_file(d / "churn")};
  for (const int pid : pids) ASSERT_GT(pid, 1);
  // The sleeper's id is known before setsid has run in it.
  for (const auto deadline = Clock::now() + 5s; ::getpgid(pids[0]) == child->pid() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(::getpgid(pids[0]), child->pid()) << "the setsid sleeper left the group";

  ASSERT_TRUE(child->kill_tree().ok());
  for (const int pid : pids) EXPECT_TRUE(gone_within(pid, 100ms)) << pid;
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);

  EXPECT_FALSE(kill_process_tree(1).ok());
  EXPECT_FALSE(kill_process_tree(::getpid()).ok());
}

// A child started to end with us outlives the thread that started it, and ends when we are
// killed; an ordinary child outlives us.
TEST_F(ProcessTest, ChildEndsWithThisProcessOnlyWhenAsked) {
  for (const bool end_with_us : {true, false}) {
    SCOPED_TRACE(end_with_us);
    const auto pid_file = dir_.path() / (end_with_us ? "ends" : "stays");
    ::setenv("VELLOC_PROCESS_HELPER", pid_file.c_str(), 1);
    ::setenv("VELLOC_PROCESS_HELPER_END", end_with_us ? "1" : "0", 1);
    SpawnOptions options;
    options.program = std::filesystem::read_symlink("/proc/self/exe");
    auto helper = ChildProcess::spawn(options);
    ::unsetenv("VELLOC_PROCESS_HELPER");
    ::unsetenv("VELLOC_PROCESS_HELPER_END");
    ASSERT_TRUE(helper.ok()) << helper.error().one_line();
    const int sleeper = wait_for_pid_file(pid_file);
    ASSERT_GT(sleeper, 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(gone_within(sleeper, 0ms)) << "the sleeper ended with the thread that started it";
    ASSERT_TRUE(helper->terminate().ok());
    ASSERT_TRUE(helper->wait().ok());
    EXPECT_EQ(gone_within(sleeper, end_with_us ? 5s : 300ms), end_with_us);
    if (!end_with_us) ::kill(sleeper, SIGKILL);
  }
}

TEST_F(ProcessTest, StandardInputIsOursUnlessNull) {
  const auto script = write_script(dir_.path(), "stdin.sh", "readlink /proc/$$/fd/0\n");
  const auto ours = std::filesystem::read_symlink("/proc/self/fd/0").string();
  for (const auto& [mode, expected] : {std::pair{Stdin::Inherit, ours}, std::pair{Stdin::Null, std::string("/dev/null")}}) {
    SpawnOptions options;
    options.program = script;
    options.stdin_mode = mode;
    options.stdout_mode = Stdio::Capture;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().one_line();
    ASSERT_TRUE(child->wait().ok());
    EXPECT_EQ(child->captured_stdout(), expected + "\n");
  }
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorAndReadsFromNullDevice) {
  // A descriptor deliberately left inheritable, as a library might leave one.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, 57), 0);
  ::close(fd);
  const auto script = write_script(dir_.path(), "fds.sh",
                                   "ls /proc/$$/fd\necho stdin=$(readlink /proc/$$/fd/0)\n");
  auto run = run_capture(script, {}, 10s);
  ::close(57);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  std::istringstream lines(run->stdout_bytes);
  std::vector<std::string> fds;
  std::string stdin_target;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("stdin=", 0) == 0) {
      stdin_target = line.substr(6);
    } else {
      fds.push_back(line);
    }
  }
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_NE(std::find(fds.begin(), fds.end(), "2"), fds.end());
  EXPECT_EQ(std::find(fds.begin(), fds.end(), "57"), fds.end()) << run->stdout_bytes;
}

// Our output streams as a child inherits them: a pipe or socket whose reader is gone would end
// the child at its first write, so the child gets the null device there instead; a file or a
// terminal is passed on.
TEST_F(ProcessTest, InheritedOutputThatCanBreakBecomesTheNullDevice) {
  const auto report = dir_.path() / "report";
  const auto script =
      write_script(dir_.path(), "out.sh",
                   "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\nprintf '%s\\n%s\\n' \"$o\" \"$e\" > '" +
                       report.string() + "'\necho out; echo err >&2\n");
  struct Stream {
    int ours = -1;     // what our standard output and error are made for the start
    int other = -1;    // its other end, kept open while the child runs (-1: none)
    std::string name;  // its name in /proc, for a stream passed on
  };
  struct Case {
    const char* name;
    std::function<Stream()> make;
    bool null_device;
  };
  const auto log = dir_.path() / "log";
  const std::vector<Case> cases = {
      {"pipe without a reader",
       [] {
         int fds[2];
         EXPECT_EQ(::pipe(fds), 0);
         ::close(fds[0]);
         return Stream{fds[1], -1, ""};
       },
       true},
      {"socket without a peer",
       [] {
         int fds[2];
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
         ::close(fds[1]);
         return Stream{fds[0], -1, ""};
       },
       true},
      {"file",
       [&] {
         return Stream{::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), -1, log.string()};
       },
       false},
      {"terminal",
       [] {
         const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
         if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return Stream{};
         const std::string name = ::ptsname(master);
         return Stream{::open(name.c_str(), O_WRONLY | O_NOCTTY), master, name};
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream stream = c.make();
    if (stream.ours < 0) continue;  // a system without pseudo-terminals
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    ::dup2(stream.ours, 1);
    ::dup2(stream.ours, 2);
    SpawnOptions options;
    options.program = script;
    auto child = ChildProcess::spawn(options);
    Result<ExitStatus> status = child ? child->wait() : Result<ExitStatus>(child.error());
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(stream.ours);
    if (stream.other >= 0) ::close(stream.other);
    ASSERT_TRUE(status.ok()) << status.error().one_line();
    EXPECT_TRUE(status->success()) << "the child's write ended it: signal " << status->signal;
    const std::string expected = c.null_device ? "/dev/null" : stream.name;
    EXPECT_EQ(slurp(report), expected + "\n" + expected + "\n");
  }
}

TEST_F(ProcessTest, TryWaitTellsWithoutReapingUntilAsked) {
  const auto go = dir_.path() / "go";
  const auto script = write_script(dir_.path(), "wait.sh",
                                   "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\nexit 7\n");
  SpawnOptions options;
  options.program = script;
  options.stdout_mode = Stdio::Null;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().one_line();
  auto first = child->try_wait();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  auto timed = child->wait_for(50ms);
  ASSERT_TRUE(timed.ok());
  EXPECT_FALSE(timed->has_value());

  std::ofstream(go).put('x');
  std::optional<ExitStatus> ended;
  const auto deadline = Clock::now() + 5s;
  while (!ended && Clock::now() < deadline) {
    auto r = child->try_wait(Reap::No);
    ASSERT_TRUE(r.ok());
    ended = *r;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, (ExitStatus{7, 0}));
  // Not reaped: the zombie keeps the pid (and group id) ours, so the tree kill is harmless.
  EXPECT_EQ(proc_state(child->pid()), 'Z');
  EXPECT_FALSE(child->is_running());
  EXPECT_TRUE(child->kill_tree().ok());
  EXPECT_TRUE(child->terminate().ok());

  auto reaped = child->try_wait(Reap::Yes);
  ASSERT_TRUE(reaped.ok());
  EXPECT_EQ(*reaped, (ExitStatus{7, 0}));
  EXPECT_EQ(proc_state(child->pid()), 0);
  auto again = child->wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ExitStatus{7, 0}));
}

TEST_F(ProcessTest, TerminateEndsTheChildAlone) {
  SpawnOptions options;
  options.program = write_script(dir_.path(), "sleep.sh", "exec sleep 60\n");
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->terminate().ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST_F(ProcessTest, DroppingTheOwnerLeavesTheChildRunning) {
  SpawnOptions options;
  options.program = write_script(dir_.path(), "sleep.sh", "exec sleep 60\n");
  int pid = -1;
  {
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Once the script has become `sleep` it has outlived the drop; it must still be running.
  const auto deadline = Clock::now() + 5s;
  while (proc_comm(pid) != "sleep" && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(proc_comm(pid), "sleep");
  const char state = proc_state(pid);
  EXPECT_TRUE(state == 'S' || state == 'R') << state;
  ::kill(pid, SIGKILL);
  // Released in the background as it ends, not left a zombie until something else happens.
  const auto released_by = Clock::now() + 5s;
  while (proc_state(pid) != 0 && Clock::now() < released_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(proc_state(pid), 0) << "the dropped child was not released when it ended";
}

TEST_F(ProcessTest, FindProgramSearchesPathInOrder) {
  const auto a = dir_.path() / "a";
  const auto b = dir_.path() / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  write_script(a, "tool", "exit 0\n", 0644);  // not executable: skipped
  write_script(b, "tool", "exit 0\n");
  std::filesystem::create_directory(a / "dirtool");  // a folder is no program
  const std::string list = a.string() + "::" + b.string();

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::filesystem::path> first;
    std::optional<std::filesystem::path> expected;
  };
  const std::vector<Case> cases = {
      {"executable in the second folder", "tool", {}, b / "tool"},
      {"search_first comes before PATH", "tool", {b}, b / "tool"},
      {"folder is not a program", "dirtool", {}, std::nullopt},
      {"missing", "other", {}, std::nullopt},
      {"name with a slash", "b/tool", {}, std::nullopt},
      {"empty name", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_program_in(c.program, list, c.first), c.expected);
  }

  // An empty entry is not the current folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(b);
  EXPECT_EQ(find_program_in("tool", ":" + a.string(), {}), std::nullopt);
  std::filesystem::current_path(old);
}

TEST_F(ProcessTest, BareNameIsStartedThroughPath) {
  write_script(dir_.path(), "velloc-path-tool", "echo found\n");
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", (dir_.path().string() + ":" + saved).c_str(), 1);
  auto run = run_capture("velloc-path-tool", {}, 10s);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  EXPECT_EQ(run->stdout_bytes, "found\n");
}

}  // namespace
}  // namespace velloc::platform
