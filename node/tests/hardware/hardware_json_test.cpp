/*
 * Pins the exact JSON text that serialize_hardware_info and its pretty variant produce for a
 * HardwareInfo, and the output of the stand-alone disk and GPU writers. Keys come out in a fixed
 * order. Quotes and backslashes are escaped, while the non-ASCII byte sequence passes through
 * unchanged. Empty lists are written as [], and "region" is null in both reports. Every writer
 * appends to the given string and returns a Status.
 */
#include "node/src/hardware/hardware_json.h"

#include <gtest/gtest.h>

#include <string>

namespace velloc::node {
namespace {

// Fills every field with two entries per list. The strings need escaping: quotes and a backslash
// in a GPU model, backslashes in the mounts. One GPU has a non-ASCII byte sequence, an empty
// vendor and zero VRAM.
HardwareInfo full_report() {
  HardwareInfo info;
  info.hostname = "RIG-01";
  info.os = "Windows";
  info.os_version = "10 build 22631";
  info.cpu_model = "AMD Ryzen 9 7950X 16-Core Processor";
  info.cpu_physical_cores = 16;
  info.cpu_logical_cores = 32;
  info.total_ram_mb = 65227;
  info.available_ram_mb = 40110;
  // DiskInfo fields in order: mount, total_gb and available_gb, matching the JSON key order.
  info.disks = {{"C:\\", 1000, 412}, {"D:\\", 2000, 0}};
  // GpuInfo fields in order: vendor, model, vram_mb, driver_version, supports_cuda and
  // supports_rocm.
  info.gpus = {{"NVIDIA", "NVIDIA GeForce \"RTX\" 4090 \\ Ti", 24564, "31.0.15.5222", true, false},
               {"", "Radeon\xE2\x84\xA2 Grafik", 0, "", false, true}};
  info.local_ips = {"192.168.1.20", "10.0.0.5"};
  return info;
}

// Only os and cpu_model are set. Everything else keeps its default and serializes as an empty
// string, 0 or an empty list.
HardwareInfo empty_report() {
  HardwareInfo info;
  info.os = "Windows";
  info.cpu_model = "unknown";
  return info;
}

TEST(HardwareJson, Compact) {
  struct Case {
    const char* name;
    HardwareInfo input;
    std::string expected;
  };
  const Case cases[] = {
      {"full report", full_report(),
       R"({"hostname":"RIG-01","os":"Windows","os_version":"10 build 22631",)"
       R"("cpu_model":"AMD Ryzen 9 7950X 16-Core Processor","cpu_physical_cores":16,)"
       R"("cpu_logical_cores":32,"total_ram_mb":65227,"available_ram_mb":40110,)"
       R"("disks":[{"mount":"C:\\","total_gb":1000,"available_gb":412},)"
       R"({"mount":"D:\\","total_gb":2000,"available_gb":0}],)"
       R"("gpus":[{"vendor":"NVIDIA","model":"NVIDIA GeForce \"RTX\" 4090 \\ Ti","vram_mb":24564,)"
       R"("driver_version":"31.0.15.5222","supports_cuda":true,"supports_rocm":false},)"
       "{\"vendor\":\"\",\"model\":\"Radeon\xE2\x84\xA2 Grafik\",\"vram_mb\":0,"
       R"("driver_version":"","supports_cuda":false,"supports_rocm":true}],)"
       R"("region":null,"local_ips":["192.168.1.20","10.0.0.5"]})"},
      {"nothing detected", empty_report(),
       R"({"hostname":"","os":"Windows","os_version":"","cpu_model":"unknown",)"
       R"("cpu_physical_cores":0,"cpu_logical_cores":0,"total_ram_mb":0,"available_ram_mb":0,)"
       R"("disks":[],"gpus":[],"region":null,"local_ips":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The text is compared only after the writer has reported success.
    ASSERT_TRUE(serialize_hardware_info(c.input, out).ok());
    EXPECT_EQ(out, c.expected);
  }
}

TEST(HardwareJson, Pretty) {
  // The pretty form indents each level by two spaces and puts ": " after keys, with each member
  // and element on its own line. No newline follows the closing brace.
  std::string out;
  ASSERT_TRUE(serialize_hardware_info_pretty(full_report(), out).ok());
  EXPECT_EQ(out,
            "{\n"
            "  \"hostname\": \"RIG-01\",\n"
            "  \"os\": \"Windows\",\n"
            "  \"os_version\": \"10 build 22631\",\n"
            "  \"cpu_model\": \"AMD Ryzen 9 7950X 16-Core Processor\",\n"
            "  \"cpu_physical_cores\": 16,\n"
            "  \"cpu_logical_cores\": 32,\n"
            "  \"total_ram_mb\": 65227,\n"
            "  \"available_ram_mb\": 40110,\n"
            "  \"disks\": [\n"
            "    {\n"
            "      \"mount\": \"C:\\\\\",\n"
            "      \"total_gb\": 1000,\n"
            "      \"available_gb\": 412\n"
            "    },\n"
            "    {\n"
            "      \"mount\": \"D:\\\\\",\n"
            "      \"total_gb\": 2000,\n"
            "      \"available_gb\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"gpus\": [\n"
            "    {\n"
            "      \"vendor\": \"NVIDIA\",\n"
            "      \"model\": \"NVIDIA GeForce \\\"RTX\\\" 4090 \\\\ Ti\",\n"
            "      \"vram_mb\": 24564,\n"
            "      \"driver_version\": \"31.0.15.5222\",\n"
            "      \"supports_cuda\": true,\n"
            "      \"supports_rocm\": false\n"
            "    },\n"
            "    {\n"
            "      \"vendor\": \"\",\n"
            "      \"model\": \"Radeon\xE2\x84\xA2 Grafik\",\n"
            "      \"vram_mb\": 0,\n"
            "      \"driver_version\": \"\",\n"
            "      \"supports_cuda\": false,\n"
            "      \"supports_rocm\": true\n"
            "    }\n"
            "  ],\n"
            "  \"region\": null,\n"
            "  \"local_ips\": [\n"
            "    \"192.168.1.20\",\n"
            "    \"10.0.0.5\"\n"
            "  ]\n"
            "}");

  // The output is cleared first because the writer appends.
  out.clear();
  ASSERT_TRUE(serialize_hardware_info_pretty(empty_report(), out).ok());
  // Empty arrays stay as [] on the key's own line, even in pretty form.
  EXPECT_EQ(out,
            "{\n"
            "  \"hostname\": \"\",\n"
            "  \"os\": \"Windows\",\n"
            "  \"os_version\": \"\",\n"
            "  \"cpu_model\": \"unknown\",\n"
            "  \"cpu_physical_cores\": 0,\n"
            "  \"cpu_logical_cores\": 0,\n"
            "  \"total_ram_mb\": 0,\n"
            "  \"available_ram_mb\": 0,\n"
            "  \"disks\": [],\n"
            "  \"gpus\": [],\n"
            "  \"region\": null,\n"
            "  \"local_ips\": []\n"
            "}");
}

TEST(HardwareJson, ElementWritersStandAlone) {
  // total_gb is the largest 64-bit unsigned value and must be printed in full, with no sign or
  // exponent.
  const DiskInfo disk{"E:\\", 18446744073709551615ULL, 1};
  const GpuInfo gpu{"Intel", "Arc A770", 16032, "32.0.101.5762", false, false};
  struct Case {
    const char* name;
    // A common signature lets one table drive all four writers; each lambda ignores the input it
    // does not need.
    Status (*write)(const DiskInfo&, const GpuInfo&, std::string&);
    std::string expected;
  };
  const Case cases[] = {
      {"disk compact", [](const DiskInfo& d, const GpuInfo&, std::string& o) { return serialize_disk_info(d, o); },
       R"({"mount":"E:\\","total_gb":18446744073709551615,"available_gb":1})"},
      {"disk pretty",
       [](const DiskInfo& d, const GpuInfo&, std::string& o) { return serialize_disk_info_pretty(d, o); },
       "{\n  \"mount\": \"E:\\\\\",\n  \"total_gb\": 18446744073709551615,\n  \"available_gb\": 1\n}"},
      {"gpu compact", [](const DiskInfo&, const GpuInfo& g, std::string& o) { return serialize_gpu_info(g, o); },
       R"({"vendor":"Intel","model":"Arc A770","vram_mb":16032,"driver_version":"32.0.101.5762",)"
       R"("supports_cuda":false,"supports_rocm":false})"},
      {"gpu pretty", [](const DiskInfo&, const GpuInfo& g, std::string& o) { return serialize_gpu_info_pretty(g, o); },
       "{\n  \"vendor\": \"Intel\",\n  \"model\": \"Arc A770\",\n  \"vram_mb\": 16032,\n"
       "  \"driver_version\": \"32.0.101.5762\",\n  \"supports_cuda\": false,\n  \"supports_rocm\": false\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";  // appends, never replaces
    ASSERT_TRUE(c.write(disk, gpu, out).ok());
    EXPECT_EQ(out, "prefix:" + c.expected);
  }
}

}  // namespace
}  // namespace velloc::node
