#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tests/test_dir.h"

namespace velloc::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts a fake xdg-open first in PATH for the duration of a test.
class OpenUrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  void fake_launcher(const std::string& body) {
    std::ofstream f(dir_ / "xdg-open");
    f << "#!/bin/sh\n" << body << "\n";
    f.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  platform::testing::TempDir temp_;
  fs::path dir_;
  std::string saved_path_;
};

TEST_F(OpenUrlTest, TheUrlIsOneArgumentWithoutAShell) {
  fake_launcher("printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"");
  const std::string url = "http://127.0.0.1:8090/dashboard?a=1&b='$(touch x)' ;|";
  ASSERT_TRUE(open_url(url).ok());
  EXPECT_EQ(read("args"), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(OpenUrlTest, OutcomesOfTheLauncher) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no launcher at all
    std::chrono::milliseconds timeout;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"handed over", "exit 0", 5s, nullptr},
      {"no handler for the text", "exit 3", 5s, "xdg-open failed with exit status 3"},
      {"launcher still running is handed over", "exec sleep 5", 100ms, nullptr},
      {"no launcher installed", nullptr, 5s, "starting xdg-open\n\nCaused by:\n    No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "xdg-open");
    if (c.body != nullptr) fake_launcher(c.body);
    if (c.body == nullptr) ::setenv("PATH", dir_.c_str(), 1);
    const auto begin = std::chrono::steady_clock::now();
    Status s = open_url("http://127.0.0.1:8090/dashboard", c.timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
    ASSERT_EQ(s.ok(), c.error == nullptr) << (s.ok() ? "" : s.error().report());
    if (c.error != nullptr) {
      EXPECT_EQ(s.error().report(), c.error);
    }
  }
}

}  // namespace
}  // namespace velloc::platform
