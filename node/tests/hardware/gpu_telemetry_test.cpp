/*
 * Tests the GPU telemetry path in three layers. split_trimmed_fields cuts one line at commas and
 * trims each piece. parse_gpu_telemetry turns the first output line into four numbers, or nothing.
 * query_gpu_telemetry runs the tool with a fixed query and format under a time-out, and parses its
 * standard output only on exit code zero. FakeNvidiaSmiTest puts a shell script of that name first
 * on PATH, so the query runs against canned output.
 */
#include "node/src/hardware/gpu_telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(GpuTelemetryTest, SplitTrimmedFields) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> expected;
  };
  // Trimming removes Unicode white space as well as blanks and tabs. Commas always split, and
  // empty pieces stay as empty strings.
  const std::vector<Case> cases = {
      {"blanks around fields", " 35 ,62,  1 ", {"35", "62", "1"}},
      {"empty pieces kept", ",a,,", {"", "a", "", ""}},
      {"no comma", "  x\t", {"x"}},
      {"empty line", "", {""}},
      {"Unicode white space", "\xC2\xA0" "5\xE2\x80\x83,\xE3\x80\x80" "6", {"5", "6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_trimmed_fields(c.line), c.expected);
  }
}

TEST(GpuTelemetryTest, ParseOutput) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<GpuTelemetry> expected;
  };
  // Taken together, the cases give the parse rules. Exactly four fields are read from the first
  // line. The first three are decimal floats: signs, exponents and bare fractions pass, values out
  // of range become infinity or zero, and inf or hex fail. The fourth is a whole number: "+7"
  // passes, but a fraction, a minus sign or 18446744073709551616, one past the 64-bit unsigned
  // maximum, fail.
  const std::vector<Case> cases = {
      {"normal line with CRLF", " 35 , 62 , 120.45 , 4096 \r\n", GpuTelemetry{35, 62, 120.45f, 4096}},
      {"no line end", "0, 0, 0, 0", GpuTelemetry{0, 0, 0, 0}},
      {"two GPUs: the first line", "1, 2, 3.5, 4\n9, 9, 9, 9\n", GpuTelemetry{1, 2, 3.5f, 4}},
      {"signs and exponent", "+1.5, -3, 2e1, +7\n", GpuTelemetry{1.5f, -3, 20, 7}},
      {"bare fraction forms", ".5, 5., 1E-1, 0\n", GpuTelemetry{0.5f, 5, 0.1f, 0}},
      {"not-available power", "35, 62, [N/A], 4096\n", std::nullopt},
      {"not-supported field", "[Not Supported], 62, 1, 4096\n", std::nullopt},
      {"memory with a fraction", "35, 62, 120.45, 4096.5\n", std::nullopt},
      {"negative memory", "35, 62, 120.45, -4096\n", std::nullopt},
      {"memory overflow", "35, 62, 120.45, 18446744073709551616\n", std::nullopt},
      {"float beyond the range is infinite", "1e39, -400000000000000000000000000000000000000, 1, 1\n",
       GpuTelemetry{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 1, 1}},
      {"float below the range is zero", "1e-50, -0.000000000000000000000000000000000000000000000001, 1e-99999999999, 1\n",
       GpuTelemetry{0, 0, 0, 1}},
      {"infinity is no decimal", "inf, 62, 1, 1\n", std::nullopt},
      {"hex is no decimal", "0x10, 62, 1, 1\n", std::nullopt},
      {"trailing comma gives five fields", "35, 62, 120.45, 4096,\n", std::nullopt},
      {"three fields", "35, 62, 120.45\n", std::nullopt},
      {"empty first line", "\n35, 62, 120.45, 4096\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"garbage", "\xFF\xFE garbage \x01\n", std::nullopt},
      {"invalid UTF-8 in a field", "3\xFF, 62, 1, 1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_gpu_telemetry(c.output), c.expected);
  }
}

// A fake `nvidia-smi` first on PATH, for the length of one test.
class FakeNvidiaSmiTest : public ::testing::Test {
 protected:
  // Saves PATH, or an empty string if it was unset, so tests may overwrite PATH and TearDown can
  // put it back.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The tool answers only the exact query, with `body` as the rest of its script.
  void install_tool(const std::string& body) {
    const auto tool = dir_.path() / "nvidia-smi";
    {
      std::ofstream out(tool);
      // The script exits with 9 unless it is called with exactly the query and format arguments,
      // so any other call yields no sample.
      out << "#!/bin/sh\n"
          << "[ $# -eq 2 ] && [ \"$1\" = '" << kNvidiaSmiQuery << "' ] && [ \"$2\" = '"
          << kNvidiaSmiFormat << "' ] || exit 9\n"
          << body;
    }
    ::chmod(tool.c_str(), 0755);
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
  }

  platform::testing::TempDir dir_;
  std::string saved_path_;
};

TEST_F(FakeNvidiaSmiTest, SampleFromTheTool) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<GpuTelemetry> expected;
  };
  const std::vector<Case> cases = {
      {"normal output", "printf '35, 62, 120.45, 4096\\r\\n'\n", GpuTelemetry{35, 62, 120.45f, 4096}},
      {"chatty standard error is drained and ignored",
       "head -c 300000 /dev/zero >&2\necho '1, 2, 3, 4'\n", GpuTelemetry{1, 2, 3, 4}},
      {"garbage output", "printf '\\377\\376 no sample\\n'\n", std::nullopt},
      {"non-zero exit code with a valid line", "echo '35, 62, 120.45, 4096'\nexit 1\n", std::nullopt},
      {"empty output", "exit 0\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same script file, so earlier bodies do not linger.
    install_tool(c.body);
    EXPECT_EQ(query_gpu_telemetry(10s), c.expected);
  }
}

TEST_F(FakeNvidiaSmiTest, MissingToolGivesNothing) {
  ::setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_EQ(query_gpu_telemetry(10s), std::nullopt);
}

TEST_F(FakeNvidiaSmiTest, HangingToolIsKilledAtTheTimeOut) {
  const auto pid_file = dir_.path() / "pid";
  // The script prints a valid line and stores its pid, then exec turns it into sleep. The stored
  // pid is therefore the hanging process itself.
  install_tool("echo '1, 2, 3, 4'\necho $$ > '" + pid_file.string() + "'\nexec sleep 60\n");
  const auto start = Clock::now();
  // Output already written does not count: a time-out yields nothing, well within the 5s bound
  // checked next.
  EXPECT_EQ(query_gpu_telemetry(300ms), std::nullopt);
  EXPECT_LT(Clock::now() - start, 5s);
  // The pid file was written before the sleep began, so it is complete by the time the query
  // returns.
  std::ifstream in(pid_file);
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killed and reaped: nothing of it is left in the process table.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace velloc::node
