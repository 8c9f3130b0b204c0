// The kills of child processes where ids are handed out again and trees fight back, each run
// in a process-id namespace of its own (unshare, with a user namespace that maps us to root in
// it): there the ids are ours to choose, and whatever escapes a kill is adopted by the
// namespace's first process, counted, and ended with the namespace.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace velloc::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::filesystem::path self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Line by line: the file of a process that ends while it is read fails the read with ESRCH,
// which an istreambuf_iterator would throw; getline ends the text there instead.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::string all;
  for (std::string line; std::getline(in, line);) all += line + '\n';
  return all;
}

// The next process started in this namespace gets `pid` (when it is free).
void set_next_pid(int pid) { std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1; }

// Every process whose parent is `parent` and that has not ended.
std::vector<int> live_children_of(int parent) {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 4 >= stat.size()) continue;
    const char state = stat[paren + 2];
    if (std::atoi(stat.c_str() + paren + 4) == parent && state != 'Z' && state != 'X') found.push_back(pid);
  }
  ::closedir(dir);
  return found;
}

void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Helper mode: VELLOC_FORK_CHAIN=<budget>,<chain|tree>. Every 2 ms the process forks a copy
// of itself that goes on with a budget of one less, until the budget is spent. In a chain each
// link forks once and then waits; in a tree each process goes on forking with ever smaller
// budgets (2^budget processes in all). Nothing ends by itself.
const bool g_fork_chain_mode = [] {
  const char* spec = std::getenv("VELLOC_FORK_CHAIN");
  if (spec == nullptr) return false;
  int budget = std::atoi(spec);
  const bool tree = std::string_view(spec).ends_with(",tree");
  for (;;) {
    if (budget <= 0) {
      for (;;) ::pause();
    }
    ::usleep(2000);
    const pid_t pid = ::fork();
    if (pid < 0) continue;
    --budget;
    if (pid == 0 || tree) continue;
    for (;;) ::pause();
  }
}();

// Helper mode, as the first process of a namespace: VELLOC_TREE_STRESS=<runs>,<fork chain>.
// On a busy machine, `runs` times: start the fork chain, kill its tree while it grows, and
// write "<run> <escaped>" with the number of its processes that outlived the kill. Ends at
// the first escape; ending the namespace's first process ends every process left in it.
const bool g_tree_stress_mode = [] {
  const char* spec = std::getenv("VELLOC_TREE_STRESS");
  if (spec == nullptr) return false;
  const std::string text = spec;
  ::unsetenv("VELLOC_TREE_STRESS");
  ::setenv("VELLOC_FORK_CHAIN", text.substr(text.find(',') + 1).c_str(), 1);
  const int runs = std::atoi(text.c_str());

  // The busy machine: a large process table, and ids that have wrapped around, so that a new
  // process gets an id below most others (a walk of the table in id order meets it early and
  // misses what it starts meanwhile), and both processors busy.
  set_next_pid(20000);
  std::set<int> idle;
  char sleep_name[] = "sleep";
  char sleep_time[] = "3600";
  char* sleep_argv[] = {sleep_name, sleep_time, nullptr};
  for (int i = 0; i < 1000; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, sleep_argv, environ) == 0) idle.insert(pid);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 2; ++i) {
    load.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
      }
    });
  }
  auto escaped_now = [&] {
    std::vector<int> escaped = live_children_of(::getpid());
    std::erase_if(escaped, [&](int pid) { return idle.contains(pid); });
    return escaped;
  };

  for (int run = 0; run < runs; ++run) {
    set_next_pid(1000);
    SpawnOptions options;
    options.program = self_exe();
    options.stdin_mode = Stdin::Null;
    auto root = ChildProcess::spawn(options);
    if (!root) std::_Exit(2);
    // Into its growth: from its first fork on, a little later each run.
    const std::string children =
        "/proc/" + std::to_string(root->pid()) + "/task/" + std::to_string(root->pid()) + "/children";
    for (int i = 0; i < 5000 && slurp(children).empty(); ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * (run % 8)));
    (void)root->kill_tree();
    (void)root->wait();
    const size_t escaped = escaped_now().size();
    std::printf("%d %zu\n", run, escaped);
    std::fflush(stdout);
    // What escaped goes on forking; it ends with the namespace.
    if (escaped > 0) std::_Exit(1);
    reap_all();
  }
  done = true;
  for (std::thread& t : load) t.join();
  std::exit(0);
}();

// Helper mode, as the first process of a namespace: VELLOC_PID_REUSE=<tree|terminate>. With
// SIGCHLD ignored, as a program may be started, the system releases a child at once when it
// ends; a stranger then gets its id, and the ended child is killed the given way. Writes
// whether the stranger lives on.
const bool g_pid_reuse_mode = [] {
  const char* how = std::getenv("VELLOC_PID_REUSE");
  if (how == nullptr) return false;
  const std::string way = how;
  ::unsetenv("VELLOC_PID_REUSE");
  ::signal(SIGCHLD, SIG_IGN);
  SpawnOptions options;
  options.program = "true";
  options.stdin_mode = Stdin::Null;
  auto child = ChildProcess::spawn(options);
  if (!child) std::_Exit(2);
  const int pid = child->pid();
  for (int i = 0; i < 5000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(1ms);
  set_next_pid(pid);
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    for (;;) ::pause();
  }
  if (stranger != pid) {
    std::printf("the id was not handed out again\n");
    std::_Exit(3);
  }
  if (way == "tree") {
    (void)child->kill_tree();
  } else {
    (void)child->terminate();
  }
  std::this_thread::sleep_for(100ms);
  const std::string stat = slurp("/proc/" + std::to_string(stranger) + "/stat");
  const size_t paren = stat.rfind(')');
  const bool running = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'T';
  std::printf("%s\n", running ? "the stranger lives" : "the stranger was hit");
  std::fflush(stdout);
  std::_Exit(0);
}();

bool pid_namespaces_available() {
  static const bool available = [] {
    auto run = run_capture("unshare",
                           {"--user", "--map-root-user", "--pid", "--fork", "--mount", "--mount-proc", "true"}, 30s);
    return run.ok() && run->status.success();
  }();
  return available;
}

// Runs this binary as the first process of a new process-id namespace, with `name`=`value` in
// its environment.
Result<CapturedRun> run_in_pid_namespace(const char* name, const std::string& value,
                                         std::chrono::milliseconds timeout) {
  ::setenv(name, value.c_str(), 1);
  auto run = run_capture(
      "unshare", {"--user", "--map-root-user", "--pid", "--fork", "--mount", "--mount-proc", self_exe().string()},
      timeout);
  ::unsetenv(name);
  return run;
}

// A program started with SIGCHLD ignored loses each ended child to the system at once, and
// the id can be handed out again before the child is killed: no kill may reach the process
// that took it.
TEST(ProcessTreeTest, KillsOfAReleasedChildNeverReachTheProcessThatTookItsId) {
  if (!pid_namespaces_available()) GTEST_SKIP() << "no process-id namespaces here";
  struct Case {
    const char* name;
    const char* how;
  };
  const std::vector<Case> cases = {
      {"tree kill", "tree"},
      {"termination", "terminate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_in_pid_namespace("VELLOC_PID_REUSE", c.how, 60s);
    ASSERT_TRUE(run.ok()) << run.error().one_line();
    EXPECT_EQ(run->stdout_bytes, "the stranger lives\n") << run->stderr_bytes;
  }
}

// A tree that keeps forking while it is killed, on a busy machine: nothing of it may outlive
// the kill, 50 runs in a row. Slow (about half a minute); run with VELLOC_SLOW_TESTS=1.
TEST(ProcessTreeStressTest, KillTreeCatchesAFastForkingTreeOnABusyMachine) {
  if (std::getenv("VELLOC_SLOW_TESTS") == nullptr) GTEST_SKIP() << "slow: set VELLOC_SLOW_TESTS=1";
  if (!pid_namespaces_available()) GTEST_SKIP() << "no process-id namespaces here";
  struct Case {
    const char* name;
    std::string fork_chain;
  };
  const std::vector<Case> cases = {
      {"a chain of 2 ms links", "2000,chain"},
      {"a tree that doubles every 2 ms", "8,tree"},
  };
  constexpr int kRuns = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_in_pid_namespace("VELLOC_TREE_STRESS", std::to_string(kRuns) + "," + c.fork_chain, 240s);
    ASSERT_TRUE(run.ok()) << run.error().one_line();
    EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
    std::istringstream lines(run->stdout_bytes);
    int runs = 0;
    for (int index = 0, escaped = 0; lines >> index >> escaped; ++runs) {
      EXPECT_EQ(escaped, 0) << "run " << index;
    }
    EXPECT_EQ(runs, kRuns) << run->stdout_bytes;
  }
}

}  // namespace
}  // namespace velloc::platform
