/*
 * Tests the LM Studio watchdog and server start using a ListingBackend whose model listing answers
 * up or down, and shell scripts written as the lms tool. Each script appends its tag and arguments
 * to a record file, so a test reads which tool ran and with what. The watchdog runs on a runtime
 * of its own inside a Watchdog object, and log lines are captured around it. The tests check the
 * listing cadence, the order the tool is looked up in (search path, then the profile folder under
 * HOME), that a slow tool delays the next check, and that start_lmstudio_server reports the tool's
 * exit status.
 */
#include "node/src/backend/lmstudio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/support/log_capture.h"
#include "node/tests/support/scoped_env.h"
#include "platform/runtime.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::TempDir;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedEnv;
using LogLines = testing::LogCapture;

// The log text expected once per start attempt, followed by the port.
constexpr std::string_view kStartLine = "backend down; starting LM Studio server";

// A stand-in for the `lms` tool: appends "<tag> <arg>|<arg>|...|" to `record` on each run,
// then sleeps `sleep_seconds`. Only absolute program paths inside, since PATH is the test's.
void write_tool(const std::filesystem::path& file, std::string_view tag, const std::filesystem::path& record,
                std::string_view sleep_seconds = "0") {
  // The profile location needs its nested folders created first.
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file);
    // Each run appends a line such as "path server|start|--port|8080|": the tag, a blank, then
    // every argument followed by a bar.
    out << "#!/bin/sh\n"
        << "{ printf '%s ' '" << tag << "'; printf '%s|' \"$@\"; printf '\\n'; } >> '" << record.string() << "'\n"
        << "/bin/sleep " << sleep_seconds << "\n";
  }
  ::chmod(file.c_str(), 0755);
}

// A missing file gives an empty list, which is how "the tool never ran" is checked.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// A backend whose model listing answers 200 with one model (`up`) or 500, and which keeps
// the time of every listing.
class ListingBackend {
 public:
  // Every path gets the same up or down reply; only requests to /v1/models have their time
  // recorded, under the mutex.
  explicit ListingBackend(bool up) {
    backend_.set_handler([this, up](const RecordedRequest& r) {
      if (r.path == "/v1/models") {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
      }
      return up ? Reply::json(200, R"({"data":[{"id":"m"}]})") : Reply::text(500, "down");
    });
  }
  std::string url() const { return backend_.url(); }
  // Returns a copy taken under the lock, since the handler appends from the backend's thread.
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }
  // Polls every 5 ms until n listings are recorded or the time-out passes.
  bool wait_for_listings(size_t n, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (times().size() < n) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  FakeBackend backend_;
  // Mutable so the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// The watchdog running on a runtime of its own, as the session runner starts it. The
// runtime's shutdown drops it; a tool still running is waited for.
class Watchdog {
 public:
  // The start time is taken before the loop is spawned, so the first listing's delay is measured
  // from it.
  Watchdog(const std::string& url, uint16_t port, Duration interval) : runtime_(2, 1) {
    Timings timings;
    timings.list_models_timeout = 2s;
    timings.lmstudio_check_interval = interval;
    started_ = Clock::now();
    boost::asio::co_spawn(runtime_.new_strand(),
                          lmstudio_watchdog_loop(*BackendClient::create(url, "lmstudio", timings), port, timings, runtime_),
                          boost::asio::detached);
  }
  // Shutting the runtime down ends the detached loop, so no tool starts after the object is gone.
  ~Watchdog() { runtime_.shutdown(); }
  Clock::time_point started() const { return started_; }

 private:
  rt::Runtime runtime_;
  Clock::time_point started_;
};

// Polls the record file every 5 ms until it has n lines, one per tool run.
bool wait_for_lines(const std::filesystem::path& file, size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (read_lines(file).size() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A healthy backend: listings repeat, and the tool, though on the search path, never runs.
TEST(LmStudioWatchdog, BackendUpIsListedAtOnceThenOncePerPeriodAndNothingStarts) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto record = dir.path() / "runs";
  write_tool(bin / "lms", "path", record);
  ScopedEnv path("PATH", bin.string());
  ScopedEnv home("HOME", dir.path().string());
  ListingBackend backend(true);
  LogLines log;
  constexpr auto kInterval = 1500ms;  // long enough that a slow start on a loaded machine is not a first delay
  {
    Watchdog watchdog(backend.url(), 1234, kInterval);
    // Three listings give two gaps to measure.
    ASSERT_TRUE(backend.wait_for_listings(3, 10s));
    const auto times = backend.times();
    // No first delay: the first listing comes well before one period has passed.
    EXPECT_LT(times[0] - watchdog.started(), kInterval);
    // No two listings come closer than one interval.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], kInterval) << i;
  }
  // Nothing ran and nothing was logged.
  EXPECT_TRUE(read_lines(record).empty());
  EXPECT_TRUE(log.take().empty());
}

// A backend that is always down, with the tool placed on the search path, under the profile, both,
// or nowhere.
TEST(LmStudioWatchdog, BackendDownStartsTheToolFoundFirst) {
  struct Case {
    const char* name;
    bool on_path;
    bool in_profile;
    std::optional<std::string> home;  // nullopt: HOME unset; empty: the test's profile folder
    std::optional<std::string> expected_tag;
  } cases[] = {
      {"on the search path", true, false, "", "path"},
      {"under the profile", false, true, "", "profile"},
      {"search path before profile", true, true, "", "path"},
      {"neither", false, false, "", std::nullopt},
      {"no profile folder", false, false, std::nullopt, std::nullopt},
      {"relative profile folder", false, false, "home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto profile = dir.path() / "home";
    const auto record = dir.path() / "runs";
    std::filesystem::create_directories(bin);
    if (c.on_path) write_tool(bin / "lms", "path", record);
    if (c.in_profile) write_tool(profile / ".lmstudio" / "bin" / "lms", "profile", record);
    ScopedEnv path("PATH", bin.string());
    // An empty string in the case selects the test's profile folder; nullopt unsets HOME; any
    // other text is passed through as it stands.
    ScopedEnv home("HOME", c.home && c.home->empty() ? std::optional(profile.string()) : c.home);
    ListingBackend backend(false);
    LogLines log;
    {
      // A 50 ms interval, so several checks happen within the wait.
      Watchdog watchdog(backend.url(), 8080, 50ms);
      if (c.expected_tag) {
        // With a tool, two recorded runs are awaited; without one, three listings show the
        // watchdog kept checking without starting anything.
        ASSERT_TRUE(wait_for_lines(record, 2, 10s));
      } else {
        ASSERT_TRUE(backend.wait_for_listings(3, 10s));
      }
    }
    const auto runs = read_lines(record);
    const auto lines = log.take();
    if (!c.expected_tag) {
      EXPECT_TRUE(runs.empty());
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Every run used the expected tool, with the port passed as its own argument.
    for (const auto& run : runs) EXPECT_EQ(run, *c.expected_tag + " server|start|--port|8080|");
    // One line per attempt, each with the port as a number. The last attempt may have been
    // logged and then dropped by the shutdown before its tool ran.
    const size_t logged = count_containing(lines, std::string(kStartLine) + " port=8080");
    // Each run was logged, and at most one more attempt was logged than ran.
    EXPECT_GE(logged, runs.size());
    EXPECT_LE(logged, runs.size() + 1);
    // No other log lines besides the start attempts.
    EXPECT_EQ(lines.size(), logged);
  }
}

// The tool sleeps half a second on every run while the backend stays down.
TEST(LmStudioWatchdog, SlowToolDelaysTheNextCheck) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto record = dir.path() / "runs";
  write_tool(bin / "lms", "path", record, "0.5");
  ScopedEnv path("PATH", bin.string());
  ScopedEnv home("HOME", dir.path().string());
  ListingBackend backend(false);
  constexpr auto kInterval = 100ms;
  {
    Watchdog watchdog(backend.url(), 1234, kInterval);
    ASSERT_TRUE(backend.wait_for_listings(2, 10s));
  }
  const auto times = backend.times();
  // The gap spans the tool's 500 ms plus a whole interval, so the interval is counted from when
  // the tool returns.
  EXPECT_GE(times[1] - times[0], 500ms + kInterval);
  EXPECT_FALSE(read_lines(record).empty());
}

// A script that exits with status 3.
TEST(LmStudioServer, GivesTheToolsExitStatusOrTheStartError) {
  TempDir dir;
  const auto tool = dir.path() / "lms";
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\nexit 3\n";
  }
  ::chmod(tool.c_str(), 0755);
  // A program that ran and exited non-zero still gives an ok result carrying the exit code.
  Result<platform::ExitStatus> ended = start_lmstudio_server(tool, 1234);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->code, 3);
  // A path with no program gives an error result.
  EXPECT_FALSE(start_lmstudio_server(dir.path() / "missing", 1234).ok());
}

}  // namespace
}  // namespace velloc::node
