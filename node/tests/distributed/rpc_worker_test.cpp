/*
 * Drives the rpc worker order through DistributedHarness, which swaps in fake "rpc-server"
 * programs. For each order the test checks the single RpcWorkerReady answer, the WARN or INFO log
 * lines, the children recorded under the session and the argv the fake saw. A non-empty endpoint
 * is the machine's first LAN address plus the port. The cases give it only when the worker was
 * spawned, survived the ready wait and a non-loopback address exists. Each failure case answers
 * with an empty endpoint and exactly one WARN naming the cause. The harness environment lets a
 * test replace the address lister, the ready delay and the llama.cpp source.
 */
#include "node/src/distributed/rpc_worker.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "node/src/hardware/hardware.h"
#include "node/tests/distributed/distributed_harness.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::DistributedHarness;
using test::Fake;
using ::velloc::testing::LogCapture;

TEST(RpcWorkerTest, DisabledIsRefusedBeforeTheHandlerReturns) {
  LogCapture log;
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  h.config().allow_distributed = false;
  const std::string id = h.session("off");
  h.rpc_worker(id, 50052);
  // drain() is enough here without wait_messages: the refusal is answered before the handler
  // returns.
  h.drain();
  ASSERT_EQ(h.received().size(), 1u);
  EXPECT_EQ(h.received()[0], NodeMessage(NodeMessage::RpcWorkerReady{id, ""}));
  EXPECT_EQ(log.lines_with(" WARN velloc_node::distributed: cannot start rpc worker session_id=" + id +
                           " why=\"distributed disabled in config\"\n")
                .size(),
            1u);
  // The pause leaves time for a late spawn to show. None does: no child is recorded, and argv_of
  // with a zero wait finds no run of the fake.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(h.children_of(id));
  EXPECT_TRUE(h.argv_of("rpc-server", 1, 0ms).empty());
}

// The worker's answer after its wait, by what the started program does and what the machine
// offers as addresses.
TEST(RpcWorkerTest, AnswersAfterTheWait) {
  using Addresses = std::function<Result<std::vector<std::string>>()>;
  // Three address listers: two non-loopback addresses, of which the endpoint uses the first; an
  // empty list; and a listing that fails.
  const Addresses two = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"10.0.0.5", "192.168.1.20"}); };
  const Addresses none = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  const Addresses broken = [] { return Result<std::vector<std::string>>(Error("getifaddrs failed")); };
  struct Case {
    const char* name;
    Fake program;
    Addresses addresses;
    uint16_t port;
    std::string endpoint;  // "" for an empty endpoint
    std::string why;       // the WARN's why, "" when none is logged
    bool started;
  };
  const Case cases[] = {
      {"up: first of two addresses", Fake::sleep, two, 50052, "10.0.0.5:50052", "", true},
      {"port 0 is passed on unchecked", Fake::sleep, two, 0, "10.0.0.5:0", "", true},
      {"exits within the wait", Fake::exit, two, 50052, "", "", true},
      {"only loopback", Fake::sleep, none, 50052, "", "no LAN address", false},
      {"interfaces cannot be listed", Fake::sleep, broken, 50052, "", "no LAN address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DistributedHarness h;
    h.write_fake("rpc-server", c.program);
    h.environment().local_addresses = c.addresses;
    // The fake is a Python script: give it the full production wait to start and exit, so a
    // loaded machine cannot make it look alive.
    if (c.program == Fake::exit) h.environment().timings.rpc_worker_ready_delay = 1500ms;
    const std::string id = h.session("worker");
    const auto start = std::chrono::steady_clock::now();
    h.rpc_worker(id, c.port);
    ASSERT_TRUE(h.wait_messages(1));
    EXPECT_EQ(h.received()[0], NodeMessage(NodeMessage::RpcWorkerReady{id, c.endpoint}));
    const auto warns = log.lines_with(" WARN ");
    if (c.why.empty()) {
      EXPECT_TRUE(warns.empty());
      // With no WARN, the answer came only after the ready wait, so at least 500ms passed since
      // the order.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
    } else {
      // An empty list and a failed listing both produce the same why, "no LAN address".
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_NE(warns[0].find("cannot start rpc worker session_id=" + id + " why=\"" + c.why + "\"\n"), std::string::npos)
          << warns[0];
    }
    if (c.started) {
      // The fake records each run's argv as one bracketed line. The worker receives only a host
      // flag and the ordered port, and port 0 is passed through as given.
      EXPECT_EQ(h.argv_of("rpc-server"), std::vector<std::string>{"[\"-H\", \"0.0.0.0\", \"-p\", \"" + std::to_string(c.port) + "\"]"});
      EXPECT_EQ(log.lines_with(" INFO velloc_node::distributed: rpc-server spawned session_id=" + id +
                               " port=" + std::to_string(c.port) + "\n")
                    .size(),
                1u);
      EXPECT_EQ(h.children_of(id), 1u);  // a dead worker stays recorded
    } else {
      EXPECT_FALSE(h.children_of(id));
      // The address check comes before the spawn: without a LAN address the fake never ran.
      EXPECT_TRUE(h.argv_of("rpc-server", 1, 0ms).empty());
    }
  }
}

TEST(RpcWorkerTest, EndpointUsesTheMachinesFirstAddress) {
  auto addresses = local_ipv4_addresses();
  // Uses the real interface listing, and skips on machines that have only loopback.
  if (!addresses || addresses->empty()) GTEST_SKIP() << "no IPv4 address other than loopback";
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  // Clearing the override makes the node list addresses itself, so the endpoint must match the
  // first address found above.
  h.environment().local_addresses = nullptr;
  const std::string id = h.session("lan");
  h.rpc_worker(id, 50053);
  ASSERT_TRUE(h.wait_messages(1));
  EXPECT_EQ(h.received()[0], NodeMessage(NodeMessage::RpcWorkerReady{id, addresses->front() + ":50053"}));
}

TEST(RpcWorkerTest, ProgramThatCannotStartIsASpawnFailure) {
  LogCapture log;
  DistributedHarness h;
  // A directory under the program's name is found by name but cannot be executed, so the spawn
  // fails. The WARN's why then begins with "spawn failed: ".
  fs::create_directory(h.dir() / "rpc-server");  // found by name, but no program
  const std::string id = h.session("spawn");
  h.rpc_worker(id, 50052);
  ASSERT_TRUE(h.wait_messages(1));
  EXPECT_EQ(h.received()[0], NodeMessage(NodeMessage::RpcWorkerReady{id, ""}));
  const auto warns = log.lines_with(" WARN velloc_node::distributed: cannot start rpc worker session_id=" + id +
                                    " why=\"spawn failed: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_FALSE(h.children_of(id));
}

TEST(RpcWorkerTest, StopDuringTheWaitGivesAnEmptyEndpoint) {
  LogCapture log;
  DistributedHarness h;
  h.write_fake("rpc-server", Fake::sleep);
  // A 1500ms wait leaves room to stop after the spawn log line and before the answer.
  h.environment().timings.rpc_worker_ready_delay = 1500ms;
  const std::string id = h.session("stopped");
  h.rpc_worker(id, 50052);
  // Waiting for the spawn INFO makes the stop land during the ready wait, not before the spawn.
  ASSERT_TRUE(log.wait_for("rpc-server spawned session_id=" + id, 5s));
  h.stop(id);
  ASSERT_TRUE(h.wait_messages(1));
  EXPECT_EQ(h.received()[0], NodeMessage(NodeMessage::RpcWorkerReady{id, ""}));
  // The stop ended the still-sleeping fake and dropped its entry, and the answer carries an empty
  // endpoint.
  EXPECT_FALSE(h.children_of(id));
}

// Two orders under one session id: two processes in one entry, and the second answer covers
// both, so a dead first worker empties it.
TEST(RpcWorkerTest, SecondOrderOfASessionTestsEveryProcess) {
  DistributedHarness h;
  // The first worker exits. The second order's fake sleeps, yet its answer is empty because the
  // check covers both recorded processes.
  h.write_fake("rpc-server", Fake::exit);
  const std::string id = h.session("twice");
  h.rpc_worker(id, 50052);
  ASSERT_TRUE(h.wait_messages(1));
  h.write_fake("rpc-server", Fake::sleep);
  h.rpc_worker(id, 50053);
  ASSERT_TRUE(h.wait_messages(2));
  EXPECT_EQ(h.received()[1], NodeMessage(NodeMessage::RpcWorkerReady{id, ""}));
  // The check does not remove the dead first worker, so both processes stay in the entry.
  EXPECT_EQ(h.children_of(id), 2u);
}

// Without an installation and without a reachable release host the failure names the cause.
TEST(RpcWorkerTest, UnavailableLlamaCppIsReported) {
  DistributedHarness h;
  const fs::path data = h.dir() / "data";
  const char* old = std::getenv("XDG_DATA_HOME");
  // Points the data folder at an empty path so that no installed copy is found. The previous value
  // is put back before any assertion can end the test.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  LogCapture log;
  // A missing directory as llamacpp_dir gives no configured installation either.
  h.config().llamacpp_dir = h.dir() / "empty";
  LlamaCppSource source = default_llamacpp_source();
  source.host = "127.0.0.1:" + std::to_string(test::unused_port());  // refuses: nothing is downloaded
  h.environment().llamacpp_source = source;
  const std::string id = h.session("no-llama");
  h.rpc_worker(id, 50052);
  // The 30s allowance covers the refused download attempt before the answer.
  const bool answered = h.wait_messages(1, 30s);
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  // Asserting only after the restore keeps a failure from leaking the changed variable into later
  // tests.
  ASSERT_TRUE(answered);
  EXPECT_EQ(h.received()[0], NodeMessage(NodeMessage::RpcWorkerReady{id, ""}));
  EXPECT_EQ(log.lines_with(" WARN velloc_node::distributed: cannot start rpc worker session_id=" + id +
                           " why=\"llama.cpp unavailable: ")
                .size(),
            1u);
  EXPECT_FALSE(h.children_of(id));
}

}  // namespace
}  // namespace velloc::node
