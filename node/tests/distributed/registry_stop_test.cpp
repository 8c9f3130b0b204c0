#include "node/src/distributed/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "node/tests/distributed/distributed_harness.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::velloc::testing::LogCapture;

platform::ChildProcess start(std::vector<std::string> args) {
  auto child = platform::ChildProcess::spawn(
      platform::SpawnOptions{"/bin/sh", std::move(args), {}, platform::Stdio::Null, platform::Stdio::Null});
  EXPECT_TRUE(child) << child.error().one_line();
  return std::move(child).value();
}

// A stop ends whatever state the children are in, and only the ids it names.
TEST(DistributedStopTest, StopsRecordedChildrenWhateverTheirState) {
  struct Case {
    const char* name;
    std::vector<std::string> child_args;  // for /bin/sh
    std::string recorded;
    std::string stop;
    bool stopped;
  };
  const Case cases[] = {
      {"child that already exited", {"-c", "exit 4"}, "exited", "exited", true},
      {"child that ignores SIGTERM", {"-c", "trap '' TERM; sleep 30"}, "stubborn", "stubborn", true},
      {"blank before the asterisk is no wildcard", {"-c", "sleep 30"}, "kept", " *", false},
      {"asterisk after text is no wildcard", {"-c", "sleep 30"}, "kept", "kept*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DistributedSessions sessions;
    DistributedEndpoints endpoints;
    sessions.record_child(c.recorded, start(c.child_args));
    if (c.child_args[1] == "exit 4") {
      // Waits for the exit itself: a fixed pause is too short on a loaded machine.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (sessions.all_children_running(c.recorded) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_FALSE(sessions.all_children_running(c.recorded));
    }
    LogCapture log;
    const auto begin = std::chrono::steady_clock::now();
    stop_distributed_session(c.stop, sessions, endpoints);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(log.lines_with("distributed session stopped").size(), c.stopped ? 1u : 0u);
    const bool left = sessions.with_lock([&](DistributedSessions::Map& map) { return map.count(c.recorded) == 1; });
    EXPECT_EQ(left, !c.stopped);

    // A second stop of the same id finds nothing and logs nothing.
    stop_distributed_session(c.stop, sessions, endpoints);
    EXPECT_EQ(log.lines_with("distributed session stopped").size(), c.stopped ? 1u : 0u);
    stop_distributed_session("*", sessions, endpoints);
  }
}

// The kill reaches the child's descendants too, not only the recorded process.
TEST(DistributedStopTest, StopEndsTheWholeProcessTree) {
  DistributedSessions sessions;
  DistributedEndpoints endpoints;
  const platform::testing::TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "grandchild.pid";
  sessions.record_child("tree", start({"-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The shell's echo ends the line: a whole line is the grandchild's whole pid.
  std::string line;
  for (;;) {
    std::ifstream in(pid_file);
    line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!line.empty() && line.back() == '\n') break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(5ms);
  }
  const int grandchild = std::atoi(line.c_str());
  ASSERT_GT(grandchild, 0);
  stop_distributed_session("tree", sessions, endpoints);
  // The grandchild is reparented to init (or a subreaper) and reaped there; give it a moment.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !test::pid_running(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace velloc::node
