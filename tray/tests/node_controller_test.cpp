#include "tray/src/node_controller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/test_dir.h"

namespace velloc::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of fake agents: shell scripts that log how they were started.
class NodeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    fs::create_directories(dir_ / "my cfg");
    config_ = dir_ / "my cfg" / "node.toml";
    log_ = dir_ / "starts.log";
  }

  // An agent that appends "pid|cwd|arg|arg|..." to the log, then runs `then`.
  fs::path write_agent(const fs::path& path, const std::string& then) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path);
    f << "#!/bin/sh\n"
      << "line=\"$$|$(pwd)\"\n"
      << "for a in \"$@\"; do line=\"$line|$a\"; done\n"
      << "echo \"$line\" >> '" << log_.string() << "'\n"
      << then << "\n";
    f.close();
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::vector<std::string> starts() const {
    std::ifstream f(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  // Waits (bounded) until the log holds `n` lines.
  bool wait_for_starts(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (starts().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (bounded) until the agent of `start_line` has ended without asking the controller:
  // an ended child that nobody has reaped yet is a zombie.
  static bool wait_until_ended(const std::string& start_line) {
    const std::string pid = start_line.substr(0, start_line.find('|'));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream stat("/proc/" + pid + "/stat");
      std::string all;  // getline, not istreambuf_iterator: a read of an ending process throws
      std::getline(stat, all);
      const size_t paren = all.rfind(')');
      if (!stat || paren == std::string::npos || all.compare(paren, 3, ") Z") == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static bool process_exists(const std::string& start_line) {
    const int pid = std::stoi(start_line.substr(0, start_line.find('|')));
    return ::kill(pid, 0) == 0 || errno != ESRCH;
  }

  platform::testing::TempDir temp_;
  fs::path dir_;
  fs::path config_;
  fs::path log_;
};

TEST_F(NodeControllerTest, StartsTheAgentOnceInTheConfigFolderAndStopsIt) {
  // exec: the agent is the process the controller started, as the real one is.
  NodeController controller(write_agent(dir_ / "velloc-node", "exec sleep 30"), config_);
  ASSERT_TRUE(controller.start().ok());
  ASSERT_TRUE(wait_for_starts(1));
  EXPECT_TRUE(controller.is_running());
  ASSERT_TRUE(controller.start().ok());  // already running: no second agent
  std::this_thread::sleep_for(100ms);

  const std::vector<std::string> lines = starts();
  ASSERT_EQ(lines.size(), 1u);
  const std::string pid = lines[0].substr(0, lines[0].find('|'));
  EXPECT_EQ(lines[0], pid + "|" + (dir_ / "my cfg").string() + "|--config|" + config_.string() + "|run");

  controller.stop();
  EXPECT_FALSE(controller.is_running());
  EXPECT_FALSE(process_exists(lines[0])) << "stop returned before the agent had ended";
}

// The agent's own servers run in process groups of their own: a stop ends them with it.
TEST_F(NodeControllerTest, StopEndsTheAgentWithEveryProcessItStarted) {
  const fs::path servers = dir_ / "servers";
  NodeController controller(
      write_agent(dir_ / "velloc-node",
                  "setsid sleep 30 & echo $! >> '" + servers.string() + "'\n"
                  "sh -c 'sleep 30 & echo $! >> \"" + servers.string() + "\"; wait' &\n"
                  "wait"),
      config_);
  ASSERT_TRUE(controller.start().ok());
  std::vector<int> pids;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pids.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(servers);
    pids.clear();
    for (int pid; f >> pid;) pids.push_back(pid);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(pids.size(), 2u);

  controller.stop();
  EXPECT_FALSE(controller.is_running());
  for (const int pid : pids) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(wait_until_ended(std::to_string(pid) + "|"));
  }
}

TEST_F(NodeControllerTest, AnAgentThatEndedIsForgottenAndStartedAnew) {
  NodeController controller(write_agent(dir_ / "velloc-node", "exit 1"), config_);
  ASSERT_TRUE(controller.start().ok());
  ASSERT_TRUE(wait_for_starts(1));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (controller.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(controller.is_running());
  controller.stop();  // nothing recorded any more: a quiet no-op

  ASSERT_TRUE(controller.start().ok());
  EXPECT_TRUE(wait_for_starts(2));
  controller.stop();  // the second one may have ended already: still quiet
  EXPECT_FALSE(controller.is_running());
}

TEST_F(NodeControllerTest, StartNoticesAnEndedAgentBeforeAnyPoll) {
  NodeController controller(write_agent(dir_ / "velloc-node", "exit 0"), config_);
  ASSERT_TRUE(controller.start().ok());
  ASSERT_TRUE(wait_for_starts(1));
  ASSERT_TRUE(wait_until_ended(starts()[0]));  // ended, but nobody has asked yet
  ASSERT_TRUE(controller.start().ok());
  EXPECT_TRUE(wait_for_starts(2));
  controller.stop();
}

TEST_F(NodeControllerTest, StopWithoutAnAgentDoesNothing) {
  NodeController controller(dir_ / "velloc-node", config_);
  controller.stop();
  EXPECT_FALSE(controller.is_running());
}

TEST_F(NodeControllerTest, AMissingAgentGivesTheStartingError) {
  const fs::path missing = dir_ / "no such" / "velloc-node";
  NodeController controller(missing, config_);
  Status started = controller.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().report(),
            "starting " + missing.string() + "\n\nCaused by:\n    No such file or directory");
  EXPECT_FALSE(controller.is_running());
}

// As the process start does for a bare name: a path without an extension runs the ".exe"
// beside it (the system's process creation never adds one to a path itself).
TEST_F(NodeControllerTest, APathWithoutExtensionRunsTheExeOfThatName) {
  write_agent(dir_ / "bin" / "velloc-node.exe", "echo exe >> '" + log_.string() + "'");
  NodeController controller(dir_ / "bin" / "velloc-node", config_);
  Status started = controller.start();
  ASSERT_TRUE(started.ok()) << started.error().report();
  ASSERT_TRUE(wait_for_starts(2));
  EXPECT_EQ(starts()[1], "exe");
  controller.stop();

  // A name with an extension, or one without a ".exe" beside it, is run as given.
  write_agent(dir_ / "bin" / "agent.sh", "");
  write_agent(dir_ / "bin" / "agent.sh.exe", "echo wrong >> '" + log_.string() + "'");
  NodeController with_extension(dir_ / "bin" / "agent.sh", config_);
  ASSERT_TRUE(with_extension.start().ok());
  ASSERT_TRUE(wait_for_starts(3));
  with_extension.stop();
  write_agent(dir_ / "bin" / "plain", "");
  NodeController plain(dir_ / "bin" / "plain", config_);
  ASSERT_TRUE(plain.start().ok());
  ASSERT_TRUE(wait_for_starts(4));
  plain.stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts().size(), 4u);
}

TEST_F(NodeControllerTest, ABareNameIsFoundBesideTheTrayBeforePath) {
  const fs::path own = dir_ / "tray";
  const fs::path on_path = dir_ / "on-path";
  write_agent(own / "fake-agent", "echo own >> '" + log_.string() + "'");
  write_agent(on_path / "fake-agent", "echo path >> '" + log_.string() + "'");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (on_path.string() + ":" + saved).c_str(), 1);

  NodeController controller("fake-agent", config_, own);
  Status started = controller.start();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(started.ok()) << started.error().report();
  ASSERT_TRUE(wait_for_starts(2));
  EXPECT_EQ(starts()[1], "own");
  controller.stop();
}

}  // namespace
}  // namespace velloc::tray
