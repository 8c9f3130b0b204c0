/*
 * Tests node identity: key derivation and signing against fixed seed vectors, and
 * load_or_create_identity, which keeps a 32-byte seed file, creating it and its folders on first
 * start and reading it afterwards. IdentityTest routes the identity logger's lines into a shared
 * list so tests can count how often a key was generated, across threads too. ResolvePathTest saves
 * and restores XDG_DATA_HOME and HOME so its tests can change them and check where the default key
 * path lands.
 */
#include "node/src/identity/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "platform/files.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

// Error text expected for any key file whose length is not the seed size.
constexpr std::string_view kCorrupt = "identity file is corrupt (expected 32 bytes)";

// Parses two hex digits at a time; a trailing odd digit is ignored and a non-hex pair makes stoi
// throw.
std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// value() throws when the read fails, which fails the test.
std::string file_bytes(const std::filesystem::path& p) { return platform::read_file(p).value(); }

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Captures the log lines of the identity target, uncoloured.
class IdentityTest : public ::testing::Test {
 protected:
  // The filter passes info lines of the identity target, and NO_COLOR is set before install so
  // captured lines carry no colour codes for the string matches below.
  void SetUp() override {
    // Once per process: every install leaks the logger it replaces, which LeakSanitizer reports.
    static const bool installed = [] {
      ::setenv("NO_COLOR", "1", 1);
      log::install(log::Filter::parse("velloc_node::identity=info"), log::color_from_environment());
      return true;
    }();
    (void)installed;
    {
      // The captured lines are static, so each test clears the previous test's capture before
      // installing the sink.
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    // From here every log line goes to capture until TearDown removes the sink.
    log::set_sink_for_testing(&capture);
  }
  void TearDown() override { log::set_sink_for_testing(nullptr); }

  static std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static size_t generated_count() {
    const auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const std::string& l) {
      return l.find("generated new node identity") != std::string::npos;
    }));
  }

  platform::testing::TempDir dir_;

 private:
  // Static and locked because the race test logs from eight threads at once.
  static void capture(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

// For each seed, the derived public key, the 44-character node id and the signature of the given
// message must equal the fixed values.
TEST(NodeIdentity, MatchesRfc8032Vectors) {
  struct Case {
    const char* name;
    std::string_view seed_hex;
    std::string_view public_key_hex;
    std::string_view node_id;
    std::string_view message_hex;
    std::string_view signature_hex;
  };
  const Case cases[] = {
      {"test 1 (empty message)", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
       "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2 (one byte)", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = from_hex(c.seed_hex);
    ASSERT_EQ(seed.size(), kSeedSize);
    const NodeIdentity id =
        NodeIdentity::from_seed(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
    const auto pk = from_hex(c.public_key_hex);
    EXPECT_TRUE(std::equal(pk.begin(), pk.end(), id.public_key().begin(), id.public_key().end()));
    EXPECT_EQ(id.node_id(), c.node_id);
    EXPECT_EQ(id.node_id().size(), 44u);
    const auto sig = id.sign(from_hex(c.message_hex));
    const auto want = from_hex(c.signature_hex);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), sig.begin(), sig.end()));
  }
}

// Two levels of missing folders are created, the seed file gets owner-only read and write
// permission, and exactly one generated line is logged, naming the path.
TEST_F(IdentityTest, FirstStartCreatesFoldersAndKeyThenEveryStartReadsIt) {
  const auto path = dir_.path() / "a" / "b" / "node_identity.key";
  auto first = load_or_create_identity(path);
  ASSERT_TRUE(first.ok()) << first.error().one_line();
  const std::string id = first->node_id();
  EXPECT_EQ(id.size(), 44u);
  EXPECT_EQ(id.back(), '=');

  const std::string seed = file_bytes(path);
  ASSERT_EQ(seed.size(), kSeedSize);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only the key file itself: no temporary left beside it.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"node_identity.key"});

  const auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(" INFO velloc_node::identity: generated new node identity path=" +
                           path.string() + "\n"),
            std::string::npos)
      << logged[0];

  // A second call reads the same seed, leaves the file unchanged and logs nothing more.
  auto second = load_or_create_identity(path);
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  EXPECT_EQ(second->node_id(), id);
  EXPECT_EQ(file_bytes(path), seed);
  EXPECT_EQ(lines().size(), 1u);
}

// Zero and lengths one below and one above the seed size all give the corrupt error; the file is
// neither overwritten nor replaced by a new key.
TEST_F(IdentityTest, KeyFileOfAnyOtherLengthIsRefusedAndLeftAlone) {
  for (size_t size : {0u, 31u, 33u}) {
    SCOPED_TRACE(size);
    const auto path = dir_.path() / ("key" + std::to_string(size));
    const std::string content(size, '\x5a');
    std::ofstream(path, std::ios::binary) << content;
    auto got = load_or_create_identity(path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().chain(), std::vector<std::string>{std::string(kCorrupt)});
    EXPECT_EQ(file_bytes(path), content);
  }
  EXPECT_EQ(generated_count(), 0u);
}

// Each failure puts a context line naming the path on top of the underlying error, hence a chain
// of two.
TEST_F(IdentityTest, UnusablePathsGiveTheirContext) {
  // A folder where the key file should be: the read fails, nothing is created.
  const auto folder = dir_.path() / "folder.key";
  std::filesystem::create_directory(folder);
  auto read = load_or_create_identity(folder);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().plain(), "reading identity " + folder.string());
  EXPECT_EQ(read.error().chain().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A regular file where the parent folder should be: the folder cannot be created.
  const auto blocker = dir_.path() / "blocker";
  std::ofstream(blocker) << "not a folder";
  auto create = load_or_create_identity(blocker / "node_identity.key");
  ASSERT_FALSE(create.ok());
  EXPECT_EQ(create.error().plain(), "creating " + blocker.string());
  EXPECT_EQ(create.error().chain().size(), 2u);
  EXPECT_EQ(file_bytes(blocker), "not a folder");
  EXPECT_EQ(generated_count(), 0u);
}

// A bare name has an empty parent path, which must not make folder creation fail. The working
// directory is restored before any assertion, so a failure cannot leak it into later tests.
TEST_F(IdentityTest, BareFileNameIsCreatedInTheWorkingDirectory) {
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto got = load_or_create_identity("node_identity.key");
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(got.ok()) << got.error().one_line();
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"node_identity.key"});
  EXPECT_EQ(file_bytes(dir_.path() / "node_identity.key").size(), kSeedSize);
  EXPECT_EQ(generated_count(), 1u);
}

TEST_F(IdentityTest, SimultaneousFirstStartsAgreeOnOneKey) {
  // Agents racing past the existence check must end with one key file and one node id: the
  // losers take the winner's key instead of replacing it.
  const auto path = dir_.path() / "race" / "node_identity.key";
  constexpr int kThreads = 8;
  // The latch releases all eight threads together so they reach the existence check at nearly the
  // same time.
  std::latch start(kThreads);
  std::vector<std::optional<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto got = load_or_create_identity(path);
      if (got.ok()) ids[i] = got->node_id();
    });
  }
  for (auto& t : threads) t.join();

  auto on_disk = load_or_create_identity(path);
  ASSERT_TRUE(on_disk.ok());
  // Every thread must have succeeded and got the on-disk id; a failed thread leaves nullopt and
  // fails this comparison.
  for (const auto& id : ids) EXPECT_EQ(id, std::optional(on_disk->node_id()));
  EXPECT_EQ(generated_count(), 1u);
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"node_identity.key"});
}

class ResolvePathTest : public ::testing::Test {
 protected:
  // Saves each variable, or its absence, so TearDown can put the environment back exactly.
  void SetUp() override {
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The configured path comes back as given, with the .. not normalized, and neither variable is
// needed.
TEST_F(ResolvePathTest, ConfiguredPathIsTakenAsGiven) {
  NodeConfig config;
  config.identity_path = std::filesystem::path("keys/../my.key");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");  // the data folder is not consulted at all
  auto got = resolve_identity_path(config);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().native(), "keys/../my.key");
}

// With XDG_DATA_HOME set, the key lies at Velloc/node_identity.key below it; with neither variable
// set there is no data folder, and the result is an error.
TEST_F(ResolvePathTest, DefaultLiesInTheDataFolder) {
  const NodeConfig config;
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  auto got = resolve_identity_path(config);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().native(), "/data/home/Velloc/node_identity.key");

  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto none = resolve_identity_path(config);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().chain(), std::vector<std::string>{"no local data directory on this OS"});
}

}  // namespace
}  // namespace velloc::node
