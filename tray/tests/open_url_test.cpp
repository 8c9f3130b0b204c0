/*
 * Tests open_url against a fake xdg-open shell script that SetUp puts first in PATH, by prepending
 * the temporary folder, and that TearDown removes by restoring the saved PATH, so each case must
 * leave PATH as it found it. The script writes what it was handed into files beside itself, which
 * read() loads back. One test checks that the URL reaches the launcher as a single argument that
 * no shell interprets, one walks through the exit, timeout and missing-launcher outcomes, and one
 * checks through /proc that a launcher still running at the hand-over is reaped once it ends.
 */
#include "platform/open_url.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
    // A missing PATH is saved as empty, so TearDown then sets PATH to an empty string rather than
    // unsetting it.
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }
  // Writes body as a /bin/sh script named xdg-open; owner_all makes it executable, without which
  // starting it would fail with a permission error instead of running it.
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
  static std::string stat_of(const fs::path& entry) {
    std::ifstream f(entry / "stat");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Whether the process of a /proc entry is (still) a child of ours, running or a zombie.
  static bool ours(const fs::path& entry) {
    // The parent pid is the fourth field of /proc/<pid>/stat; searching for the last ')' skips a
    // command name that holds parentheses or spaces, so paren + 4 lands on the parent pid, e.g.
    // "123 (sh) Z 456" gives 456. An entry that is gone reads as empty and counts as not ours.
    const std::string stat = stat_of(entry);
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 4 < stat.size() &&
           std::atoi(stat.c_str() + paren + 4) == static_cast<int>(::getpid());
  }

  platform::testing::TempDir temp_;
  fs::path dir_;
  std::string saved_path_;
};

TEST_F(OpenUrlTest, TheUrlIsOneArgumentWithoutAShell) {
  // The script records the argument count and then the first argument, one per line, so a URL that
  // was split or re-parsed would show a count other than 1.
  fake_launcher("printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"");
  // Quotes, $( ), ; and | would all be acted on by a shell; the check below looks for the file x
  // that the touch would leave.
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
  // The third case gives a 100 ms timeout to a launcher that sleeps 5 s: a launcher still running
  // when the timeout runs out counts as handed over, and the 3 s bound below shows open_url does
  // not wait for it to end.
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
    // With no script and PATH holding only the temporary folder, xdg-open cannot be found at all;
    // PATH is put back right after the call, before any assertion can return early.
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

// The tray hands a launcher that outlives the hand-over to nobody: once it ends, it must not
// stay a zombie of the tray until some later start.
TEST_F(OpenUrlTest, ALauncherLeftRunningIsReleasedWhenItEnds) {
  // The script records its own pid and lives 0.3 s, well past the 50 ms timeout, so open_url
  // returns while it is still running.
  fake_launcher("echo $$ > \"$(dirname \"$0\")/pid\"\nsleep 0.3");
  ASSERT_TRUE(open_url("http://127.0.0.1:8090/dashboard", 50ms).ok());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string pid;
  // Waits for the newline so that a partly written pid is never used.
  while ((pid = read("pid")).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(pid.find('\n'), std::string::npos) << "the launcher never ran";
  const fs::path entry = "/proc/" + pid.substr(0, pid.find('\n'));
  while (ours(entry) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ours(entry)) << "the launcher is still a child of ours: " << stat_of(entry);
}

}  // namespace
}  // namespace velloc::platform
