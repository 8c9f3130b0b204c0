// The distributed serve's model check takes the coordinator's path as UTF-8 on every system
// (on Windows a narrow path is read in the C runtime's code page).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <variant>

#include "common/text.h"
#include "node/src/distributed/distributed_serve.h"
#include "node/tests/support/test_env.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;

TEST(DistributedServeModelPath, NonAsciiModelPathIsFound) {
  const platform::testing::TempDir folder;
  // The temporary folder's own path is ASCII here and under Wine.
  const std::string model = folder.path().string() + "/mod\xC3\xA8le \xE6\xA8\xA1\xE5\x9E\x8B.gguf";
  std::ofstream(text::path_from_utf8(model)) << "gguf";
  ::velloc::testing::TestEnv env(1, 1);
  NodeConfig config;
  config.allow_distributed = true;
  // A refused extra argument is the check after the model's: reaching it says the file was found,
  // and nothing is started.
  handle_start_distributed_serve(config, env.sender(), "s1", model, "m", {}, 8080, {"--host", "0.0.0.0"}, {});
  ASSERT_TRUE(env.drain_until([&] { return !env.received().empty(); }, 5s));
  const auto* ready = std::get_if<NodeMessage::DistributedReady>(&env.received()[0].variant());
  ASSERT_NE(ready, nullptr);
  EXPECT_FALSE(ready->ok);
  EXPECT_EQ(ready->detail, "extra argument not allowed: --host");
}

}  // namespace
}  // namespace velloc::node
