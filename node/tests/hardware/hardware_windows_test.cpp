// The hardware report on Windows, against the registry, WMI and the volumes of the running
// system; registry values are put in place with the system's reg tool, as an installer would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "node/src/hardware/hardware.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCurrentVersion = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char* kDisplayClass =
    "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

// Fails the current test when reg cannot be started or exits unsuccessfully, printing its output.
void reg(const std::vector<std::string>& args) {
  auto run = platform::run_capture("reg", args, 60s);
  ASSERT_TRUE(run.ok()) << run.error().one_line();
  ASSERT_TRUE(run->status.success()) << run->stdout_bytes << run->stderr_bytes;
}

void reg_set(const std::string& key, const std::string& name, const char* type, const std::string& data) {
  // /f overwrites an existing value without prompting.
  reg({"add", key, "/v", name, "/t", type, "/d", data, "/f"});
}

// Puts the version values back as they were when the test ends.
class CurrentVersionGuard {
 public:
  // Reads both values before the test writes anything; kKey names the same key as kCurrentVersion
  // without the HKLM prefix used by the reg tool.
  CurrentVersionGuard()
      : build_(platform::registry_value(kKey, "CurrentBuildNumber")),
        major_(platform::registry_value(kKey, "CurrentMajorVersionNumber")) {}
  // Only values that existed at construction are rewritten, each with its original kind: the build
  // as REG_SZ text, the major as a decimal REG_DWORD.
  ~CurrentVersionGuard() {
    if (build_) reg_set(kCurrentVersion, "CurrentBuildNumber", "REG_SZ", *registry_text(*build_));
    if (major_) reg_set(kCurrentVersion, "CurrentMajorVersionNumber", "REG_DWORD",
                        std::to_string(*registry_dword(*major_)));
  }

 private:
  static constexpr const char* kKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  std::optional<platform::RegistryValue> build_;
  std::optional<platform::RegistryValue> major_;
};

// Each case writes both live values and reads them back through detect_hardware: build 22000 or
// more reports 11, while 21999 with major 7 shows the major.
TEST(WindowsHardware, VersionFromTheRegistry) {
  CurrentVersionGuard guard;
  struct Case {
    const char* build;
    const char* major;
    const char* expected;
  } cases[] = {
      {"22631", "10", "11 (22631)"},  // Windows 11 still says 10 in its major value
      {"22000", "10", "11 (22000)"},
      {"19045", "10", "10 (19045)"},
      {"21999", "7", "7 (21999)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    reg_set(kCurrentVersion, "CurrentBuildNumber", "REG_SZ", c.build);
    reg_set(kCurrentVersion, "CurrentMajorVersionNumber", "REG_DWORD", c.major);
    EXPECT_EQ(detect_hardware().os_version, c.expected);
  }
}

// The first WMI row must have a Name, because that name is later written as a registry description
// and matched exactly.
TEST(WindowsHardware, GpuRowsFromWmiWithVramFromTheAdapterKey) {
  auto rows = platform::query_video_controllers();
  ASSERT_TRUE(rows.ok()) << rows.error().one_line();
  ASSERT_FALSE(rows->empty());
  ASSERT_TRUE(rows->front().contains("Name"));
  const std::string name = rows->front().at("Name");
  // A second call on the same thread finds COM already set up.
  ASSERT_TRUE(platform::query_video_controllers().ok());

  // An adapter subkey whose description is the first row's name gives that GPU its memory.
  const std::string subkey = std::string(kDisplayClass) + "\\9876";
  reg_set(subkey, "DriverDesc", "REG_SZ", name);
  // 12884901888 bytes is 12 * 2^30, so the report shows 12288 MiB.
  reg_set(subkey, "HardwareInformation.qwMemorySize", "REG_QWORD", "12884901888");
  const HardwareInfo info = detect_hardware();
  // The subkey is deleted before any assertion, so a failing check does not leave it in the
  // registry.
  reg({"delete", subkey, "/f"});
  ASSERT_FALSE(info.gpus.empty());
  EXPECT_EQ(info.gpus.front().model, name);
  EXPECT_EQ(info.gpus.front().vram_mb, 12288u);
}

// Checks the raw snapshot, volume list and interface list on the running machine, alongside the
// report built from them.
TEST(WindowsHardware, SnapshotDisksAndAdapters) {
  const auto snapshot = platform::system_snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_GT(snapshot->logical_processors, 0u);
  EXPECT_GT(snapshot->total_memory_bytes, 0u);
  EXPECT_LE(snapshot->available_memory_bytes, snapshot->total_memory_bytes);
  ASSERT_TRUE(snapshot->cpu_brand.has_value());
  ASSERT_TRUE(snapshot->physical_cores.has_value());
  EXPECT_GE(*snapshot->physical_cores, 1u);

  const auto points = platform::volume_mount_points();
  ASSERT_TRUE(points.has_value());
  EXPECT_NE(std::find(points->begin(), points->end(), "C:\\"), points->end());

  const HardwareInfo info = detect_hardware();
  EXPECT_EQ(info.os, "Windows");
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_NE(info.cpu_model, "unknown");
  EXPECT_FALSE(info.disks.empty());
  // Every listed disk has a nonzero size because zero-sized volumes are dropped.
  for (const auto& disk : info.disks) EXPECT_GT(disk.total_gb, 0u) << disk.mount;

  auto addresses = platform::list_interface_addresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().one_line();
  bool loopback = false;
  for (const auto& a : *addresses) {
    if (a.family == platform::IpFamily::V4 && a.address == "127.0.0.1") loopback = true;
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace velloc::node
