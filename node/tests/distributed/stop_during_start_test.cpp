// A stop that arrives while a start of the same session is still on its way to its process
// (provisioning llama.cpp, pinging workers): the start must not leave behind a process, a
// session entry or a route that the coordinator believes stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "node/src/hardware/hardware_info.h"
#include "node/tests/distributed/distributed_harness.h"
#include "node/tests/support/scoped_env.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::DistributedHarness;
using test::Fake;
using ::velloc::testing::ScopedEnv;

TEST(StopDuringStartTest, AStartOfAStoppedSessionLeavesNothingBehind) {
  for (const bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "distributed serve" : "rpc worker");
    DistributedHarness h;
    h.write_fake("rpc-server", Fake::sleep);
    h.write_fake("llama-server", Fake::serve);
    h.write_file("health.txt", "200");
    // No installation yet: the first order provisions into the data folder, and holds the
    // provisioning turn in hardware detection until the test lets it go. Meanwhile the order
    // under test waits for that turn, and its session is stopped.
    h.config().llamacpp_dir.reset();
    const fs::path data = h.dir() / "data";
    ScopedEnv data_env("XDG_DATA_HOME", data.string());
    const fs::path installed = data / "Velloc" / "llamacpp" / "b10759";
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    h.environment().llamacpp_source.detect = [entered, released, fakes = h.dir(), installed] {
      entered->store(true);
      released.wait();
      // The first order then fails (no digests are known), but leaves the folder installed.
      // The RPC server last: it marks an installation, which the other order may see at once.
      for (const char* name : {"llama-server", "health.txt", "rpc-server"}) {
        fs::copy_file(fakes / name, installed / name, fs::copy_options::overwrite_existing);
      }
      return HardwareInfo{};
    };

    const std::string holder = h.session("holder");
    const std::string stopped = h.session("stopped");
    h.rpc_worker(holder, 50052);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!entered->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered->load());

    const uint16_t port = test::unused_port();
    if (serve) {
      h.serve(stopped, h.dir().string(), "m", {}, port);
    } else {
      h.rpc_worker(stopped, port);
    }
    h.stop(stopped);
    release->set_value();

    ASSERT_TRUE(h.wait_messages(2, 20s));
    const NodeMessage expected = serve ? NodeMessage(NodeMessage::DistributedReady{
                                             stopped, "m", false,
                                             "llama-server exited during load (check VRAM headroom / model path)", {}})
                                       : NodeMessage(NodeMessage::RpcWorkerReady{stopped, ""});
    const auto& got = h.received();
    EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end());
    EXPECT_FALSE(h.children_of(stopped));
    EXPECT_FALSE(h.endpoint_of("m"));
    for (const int pid : test::pids_in(installed / (serve ? "llama-server.pid" : "rpc-server.pid"))) {
      EXPECT_FALSE(test::pid_running(pid)) << pid;
    }
  }
}

}  // namespace
}  // namespace velloc::node
