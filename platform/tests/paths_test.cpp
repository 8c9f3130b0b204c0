/*
 * Checks how the POSIX folder lookup reads the environment. local_data_folder takes an absolute
 * XDG_DATA_HOME, otherwise HOME plus .local/share, and fails when neither gives an absolute path.
 * profile_folder requires an absolute HOME. The fixture saves both variables before each test and
 * restores them after, since the cases overwrite them in this process.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velloc::platform {
namespace {

// Saves and restores the variables the folder lookup reads.
class PathsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset variable is saved as nullopt, so TearDown unsets it again rather than leaving it
    // empty.
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) set(name, value);
  }
  // nullopt means unset, which lets cases tell an unset variable from an empty one.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(PathsEnv, LocalDataFolderFollowsXdgThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // nullopt: an error
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME wins", "/xdg/data", "/home/u", "/xdg/data"},
      {"relative XDG_DATA_HOME is ignored", "rel/data", "/home/u", "/home/u/.local/share"},
      {"empty XDG_DATA_HOME is ignored", "", "/home/u", "/home/u/.local/share"},
      {"no XDG_DATA_HOME", std::nullopt, "/home/u", "/home/u/.local/share"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"relative HOME only", std::nullopt, "home/u", std::nullopt},
      {"empty HOME only", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto got = local_data_folder();
    // ok must match whether a folder is expected, so an unexpected success also fails. The ASSERT
    // stops before value() could be read from an error.
    ASSERT_EQ(got.ok(), c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(got.value(), std::filesystem::path(*c.expected));
    }
  }
}

TEST_F(PathsEnv, ProfileFolderIsAbsoluteHome) {
  set("XDG_DATA_HOME", "/xdg/data");
  set("HOME", "/home/u");
  auto home = profile_folder();
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home.value(), std::filesystem::path("/home/u"));

  set("HOME", std::nullopt);
  EXPECT_FALSE(profile_folder().ok());
  set("HOME", "relative");
  EXPECT_FALSE(profile_folder().ok());
}

}  // namespace
}  // namespace velloc::platform
