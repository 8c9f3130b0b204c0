/*
 * Table tests for session-runner helpers: reading a port from the tail of a URL, the reconnect
 * backoff arithmetic, and the single-instance lock file placed beside the identity key.
 */
#include "node/src/ws_client/session_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;

// A port is accepted as decimal digits with at most one leading plus sign and any number of
// trailing slashes, within 0 to 65535; leading zeros are allowed. A path, whitespace, a second
// sign, a minus, empty text, slashes alone or overflow give nullopt.
TEST(ParsePortSuffix, Table) {
  struct Case {
    const char* name;
    std::string_view text;
    std::optional<uint16_t> expected;
  };
  const Case cases[] = {
      {"plain", "1234", 1234},
      {"trailing slashes", "5678///", 5678},
      {"one trailing slash", "5678/", 5678},
      {"followed by a path", "5678/v1", std::nullopt},
      {"rest of a URL without port", "//127.0.0.1", std::nullopt},
      {"above 65535", "70000", std::nullopt},
      {"65535", "65535", 65535},
      {"65536", "65536", std::nullopt},
      {"huge", "99999999999999999999", std::nullopt},
      {"plus sign", "+80", 80},
      {"plus alone", "+", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"zero", "0", 0},
      {"leading zeros", "000080", 80},
      {"empty", "", std::nullopt},
      {"slashes only", "//", std::nullopt},
      {"blank", " 80", std::nullopt},
      {"two signs", "++80", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_port_suffix(c.text), c.expected);
  }
}

// The text after the last colon goes through the suffix rules above, and DEFAULT_LMSTUDIO_PORT is
// used when they fail. Text without a colon is read whole.
TEST(LmstudioPort, TakesTheTextAfterTheLastColon) {
  EXPECT_EQ(lmstudio_port("http://127.0.0.1:1234"), 1234);
  EXPECT_EQ(lmstudio_port("http://127.0.0.1:5678//"), 5678);
  EXPECT_EQ(lmstudio_port("http://127.0.0.1:5678/api"), DEFAULT_LMSTUDIO_PORT);
  EXPECT_EQ(lmstudio_port("http://localhost"), DEFAULT_LMSTUDIO_PORT);
  EXPECT_EQ(lmstudio_port("4321"), 4321);  // no colon: the whole text
  EXPECT_EQ(lmstudio_port(""), DEFAULT_LMSTUDIO_PORT);
}

// Each delay doubles, and a double that reaches the limit becomes the limit. So 32 s gives 60 s
// and 29 ms gives 58 ms. 30 ms with a 61 ms limit gives 60 ms because 60 is under 61 and is kept.
// A backoff reset needs an attempt strictly longer than the threshold; exactly 30 s does not
// reset.
TEST(Backoff, DoublesUpToTheLimitAndResetsOnlyAfterStrictlyLonger) {
  std::vector<long> waits;
  Duration delay = 1s;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
    delay = next_reconnect_delay(delay, 60s);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // Scaled timings follow the same arithmetic.
  EXPECT_EQ(next_reconnect_delay(32ms, 60ms), 60ms);
  EXPECT_EQ(next_reconnect_delay(29ms, 60ms), 58ms);
  EXPECT_EQ(next_reconnect_delay(30ms, 60ms), 60ms);
  EXPECT_EQ(next_reconnect_delay(30ms, 61ms), 60ms);  // only a double that reaches the limit is cut

  EXPECT_FALSE(attempt_resets_backoff(30s, 30s));
  EXPECT_TRUE(attempt_resets_backoff(30s + 1ms, 30s));
  EXPECT_FALSE(attempt_resets_backoff(1s, 30s));
}

// The lock is node.lock in the identity key's folder; missing folders are created, and the key
// file itself is not. A second acquire fails with a one-entry error chain holding the fixed text.
TEST(InstanceLock, SecondHolderIsRefusedWithTheFixedText) {
  platform::testing::TempDir dir;
  NodeConfig config;
  config.identity_path = dir.path() / "keys" / "sub" / "id.key";
  Result<platform::FileLock> first = acquire_instance_lock(config);
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "keys" / "sub" / "node.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "keys" / "sub" / "id.key"));

  Result<platform::FileLock> second = acquire_instance_lock(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().chain(), std::vector<std::string>{already_running_error().plain()});
  EXPECT_EQ(already_running_error().report(),
            "another Tavrix node is already running on this machine (close it from the tray or Task "
            "Manager, then try again)");

  // Released with its holder: the next agent takes it.
  first = already_running_error();
  EXPECT_TRUE(acquire_instance_lock(config));
}

// A folder at the lock's path gives the same report as a lock held by another process.
TEST(InstanceLock, UnopenableLockFileGivesTheSameError) {
  platform::testing::TempDir dir;
  NodeConfig config;
  config.identity_path = dir.path() / "id.key";
  std::filesystem::create_directories(dir.path() / "node.lock");  // a folder where the file goes
  Result<platform::FileLock> lock = acquire_instance_lock(config);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().report(), already_running_error().report());
}

}  // namespace
}  // namespace velloc::node
