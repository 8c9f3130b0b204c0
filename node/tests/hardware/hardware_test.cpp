/*
 * Checks the pure helpers behind the hardware report, each fed hand-built Windows- or Linux-shaped
 * input so no real system is needed. The helpers covered are registry value decoding and the
 * Windows version text, the VRAM map and GPU rows built from WMI-style property maps, os-release,
 * cpuinfo and meminfo text parsing, mount-table filtering and volume sizing, and IPv4 selection.
 * Most tests are case tables run under SCOPED_TRACE, so a failure names its case. The last test
 * runs detect_hardware on the live machine and checks only invariants, not exact values.
 */
#include "node/src/hardware/hardware.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/text.h"

namespace velloc::node {
namespace {

using platform::RegistryValue;

// A registry text value as Windows stores it: UTF-16LE code units, here with one terminating NUL.
RegistryValue reg_text(std::u16string_view s, uint32_t type = platform::kRegSz) {
  // Data is built as raw little-endian bytes so the decoders see the layout the registry returns,
  // e.g. u"A" becomes 0x41 0x00 followed by the two terminator bytes.
  RegistryValue v{type, {}};
  for (char16_t u : s) {
    v.data.push_back(static_cast<char>(u & 0xFF));
    v.data.push_back(static_cast<char>(u >> 8));
  }
  // Two zero bytes form one UTF-16 NUL; tests that need more NULs, or none, edit data afterwards.
  v.data.append(2, '\0');
  return v;
}

// Writes the low bytes of n, least significant first. Size and type are chosen separately so a
// test can pair a size with the wrong type or a type with the wrong size, e.g. (8, 4, kRegQword)
// gives a four-byte QWORD.
RegistryValue reg_number(uint64_t n, size_t bytes, uint32_t type) {
  RegistryValue v{type, {}};
  for (size_t i = 0; i < bytes; ++i) v.data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return v;
}
RegistryValue reg_dword(uint32_t n) { return reg_number(n, 4, platform::kRegDword); }
RegistryValue reg_qword(uint64_t n) { return reg_number(n, 8, platform::kRegQword); }

// The expected texts pin the rule: a build that parses as a 32-bit number of 22000 or more reports
// 11, otherwise the major DWORD is shown, and the build text is echoed unchanged in parentheses.
TEST(HardwareTest, WindowsVersionText) {
  struct Case {
    const char* name;
    std::optional<RegistryValue> build;
    std::optional<RegistryValue> major;
    std::string expected;
  };
  // An absent or non-text build leaves the parentheses empty and falls back to the major. An
  // absent major, or one that is not four bytes (the QWORD case), shows 0. 4294967296 is 2^32, one
  // past the 32-bit range, so it counts as no number even though it exceeds 22000.
  const std::vector<Case> cases = {
      {"build 22000 or more is 11 whatever the major says", reg_text(u"22631"), reg_dword(10), "11 (22631)"},
      {"exactly 22000", reg_text(u"22000"), std::nullopt, "11 (22000)"},
      {"leading plus still parses", reg_text(u"+22000"), reg_dword(10), "11 (+22000)"},
      {"older build takes the major value", reg_text(u"19045"), reg_dword(10), "10 (19045)"},
      {"missing build", std::nullopt, reg_dword(10), "10 ()"},
      {"build that is no number", reg_text(u"22000a"), reg_dword(10), "10 (22000a)"},
      {"build above 32 bits is no number", reg_text(u"4294967296"), reg_dword(6), "6 (4294967296)"},
      {"build of the wrong type", reg_dword(22631), reg_dword(10), "10 ()"},
      {"major missing", reg_text(u"19045"), std::nullopt, "0 (19045)"},
      {"major of the wrong size", reg_text(u"19045"), reg_qword(10), "0 (19045)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_windows_os_version(c.build, c.major), c.expected);
  }
}

// Texts decode from UTF-16LE to UTF-8, dropping trailing NULs and a dangling odd byte; numeric
// types yield no text, and the number readers need both the matching type and the exact width.
TEST(HardwareTest, RegistryValueDecoding) {
  struct Case {
    const char* name;
    RegistryValue value;
    std::optional<std::string> expected;
  };
  // The two pops remove the single terminator reg_text appended, so the appended bytes follow the
  // last letter of first directly.
  RegistryValue multi = reg_text(u"first", platform::kRegMultiSz);
  multi.data.pop_back();
  multi.data.pop_back();
  // Twelve bytes: a separator NUL, the letters of sec, then the double NUL ending a multi-string;
  // the explicit length keeps the embedded NULs, and only the inner separator becomes a line feed.
  multi.data.append(std::string("\0\0s\0e\0c\0\0\0\0\0", 12));
  // Seven bytes in all: two whole code units, the terminator, then a stray byte that must not
  // become a character.
  RegistryValue odd = reg_text(u"ab");
  odd.data.push_back('x');
  const std::vector<Case> cases = {
      {"string with several trailing NULs", reg_text(std::u16string(u"GPU\0\0", 5)), "GPU"},
      {"expandable string", reg_text(u"%X%", platform::kRegExpandSz), "%X%"},
      {"multi-string separators become line feeds", multi, "first\nsec"},
      {"surrogate pair", reg_text(u"\U0001F600"), "\xF0\x9F\x98\x80"},
      {"unpaired surrogate", reg_text(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD"},
      {"non-ASCII letter", reg_text(u"Radeon\u00AE"), "Radeon\xC2\xAE"},
      {"odd trailing byte ignored", odd, "ab"},
      {"number is no text", reg_dword(5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_text(c.value), c.expected);
  }
  // A QWORD needs type kRegQword and exactly eight bytes; four bytes of the right type, or eight
  // bytes typed binary, both give nullopt.
  EXPECT_EQ(registry_qword(reg_qword(0x0102030405060708ULL)), 0x0102030405060708ULL);
  EXPECT_EQ(registry_qword(reg_number(8, 4, platform::kRegQword)), std::nullopt);
  EXPECT_EQ(registry_qword(reg_number(8, 8, platform::kRegBinary)), std::nullopt);
  // reg_dword stores D0 C0 B0 A0, and the reader must reassemble them into 0xA0B0C0D0.
  EXPECT_EQ(registry_dword(reg_dword(0xA0B0C0D0)), 0xA0B0C0D0u);
}

// Only a text name paired with an eight-byte QWORD size enters the map, and bytes become MiB by
// truncating division by 2^20.
TEST(HardwareTest, VramMapFromAdapterSubkeys) {
  const std::vector<DisplayAdapterValues> subkeys = {
      {reg_text(u"NVIDIA GeForce RTX 3060"), reg_qword(uint64_t{12} << 30)},
      {reg_text(u"Twin"), reg_qword(uint64_t{4} << 30)},
      {reg_text(u"Twin"), reg_qword(uint64_t{8} << 30)},  // the later subkey wins
      {reg_text(u"Binary size"), reg_number(uint64_t{2} << 30, 8, platform::kRegBinary)},
      {reg_text(u"No size"), std::nullopt},
      {std::nullopt, reg_qword(uint64_t{1} << 30)},
      {reg_text(u"Odd"), reg_qword((uint64_t{1} << 20) - 1)},
  };
  // 12 << 30 bytes is 12288 MiB; Twin keeps the later 8192; the binary-typed, size-less and
  // nameless entries are absent; Odd has 2^20 - 1 bytes, which truncates to 0 MiB yet still gets
  // an entry.
  const VramByAdapter expected = {{"NVIDIA GeForce RTX 3060", 12288}, {"Twin", 8192}, {"Odd", 0}};
  EXPECT_EQ(build_vram_by_adapter(subkeys), expected);
}

// Each row passes through video_controller_from_row and then map_gpu_row, which takes VRAM from
// the map by exact name and sets the two vendor flags by substring tests over the name and the
// AdapterCompatibility vendor.
TEST(HardwareTest, GpuRowsFromWindowsShapedRows) {
  const VramByAdapter vram = {{"NVIDIA GeForce RTX 3060", 12288}, {"AMD Radeon RX 6800", 16384}};
  struct Case {
    const char* name;
    platform::WmiRow row;
    std::optional<GpuInfo> expected;
  };
  // VRAM comes only from the map: AdapterRAM is ignored, and a name differing by case or a
  // trailing blank gets 0. Because the flags match plain substrings, amd inside Camden sets the
  // AMD flag, and one name can set both. A row without Name yields nullopt, while an empty Name
  // still yields a GPU.
  const std::vector<Case> cases = {
      {"NVIDIA",
       {{"Name", "NVIDIA GeForce RTX 3060"}, {"DriverVersion", "31.0.15.3623"}, {"AdapterCompatibility", "NVIDIA"}},
       GpuInfo{"NVIDIA", "NVIDIA GeForce RTX 3060", 12288, "31.0.15.3623", true, false}},
      {"AMD",
       {{"Name", "AMD Radeon RX 6800"}, {"DriverVersion", "31.0.21001.45002"},
        {"AdapterCompatibility", "Advanced Micro Devices, Inc."}},
       GpuInfo{"Advanced Micro Devices, Inc.", "AMD Radeon RX 6800", 16384, "31.0.21001.45002", false, true}},
      {"no vendor: classified by the name alone", {{"Name", "Quadro P400"}},
       GpuInfo{"", "Quadro P400", 0, "", true, false}},
      {"amd inside a longer word", {{"Name", "Display"}, {"AdapterCompatibility", "Camden Graphics"}},
       GpuInfo{"Camden Graphics", "Display", 0, "", false, true}},
      {"both flags at once", {{"Name", "GeForce on Radeon"}},
       GpuInfo{"", "GeForce on Radeon", 0, "", true, true}},
      {"Intel, other properties ignored",
       {{"Name", "Intel(R) UHD Graphics 630"}, {"AdapterCompatibility", "Intel Corporation"}, {"AdapterRAM", "1073741824"}},
       GpuInfo{"Intel Corporation", "Intel(R) UHD Graphics 630", 0, "", false, false}},
      {"VRAM key differs in case", {{"Name", "nvidia GeForce RTX 3060"}},
       GpuInfo{"", "nvidia GeForce RTX 3060", 0, "", true, false}},
      {"VRAM key differs by a trailing blank", {{"Name", "AMD Radeon RX 6800 "}},
       GpuInfo{"", "AMD Radeon RX 6800 ", 0, "", false, true}},
      {"empty name is kept", {{"Name", ""}}, GpuInfo{"", "", 0, "", false, false}},
      {"no name gives nothing", {{"AdapterCompatibility", "NVIDIA"}}, std::nullopt},
      {"invalid UTF-8 is replaced", {{"Name", "GPU\xFF"}}, GpuInfo{"", "GPU\xEF\xBF\xBD", 0, "", false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_gpu_row(video_controller_from_row(c.row), vram), c.expected);
  }
}

// PRETTY_NAME wins when present, with single or double quotes stripped and backslash escapes
// resolved; otherwise NAME and VERSION_ID are joined by a space; with neither the result is empty.
TEST(HardwareTest, LinuxOsVersion) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"escapes and single quotes", "# c\nPRETTY_NAME='My OS'\n", "My OS"},
      {"backslash escape", "PRETTY_NAME=\"A \\\"B\\\"\"\n", "A \"B\""},
      {"name and version", "NAME=Alpine\nVERSION_ID=3.19\n", "Alpine 3.19"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linux_os_version(c.text), c.expected);
  }
}

// Logical count is the number of processor entries. Physical cores are counted as distinct
// (physical id, core id) pairs, so the x86 text gives 2 and the same core id on two sockets counts
// twice. The model is the first model name, trimmed.
TEST(HardwareTest, CpuFactsFromCpuinfo) {
  // Two cores with two threads each.
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i5  \n"
      "physical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: other\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 2\nmodel name\t: other\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 3\nmodel name\t: other\nphysical id\t: 0\ncore id\t\t: 1\n\n";
  const std::string two_sockets =
      "processor\t: 0\nmodel name\t: X\nphysical id\t: 0\ncore id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: X\nphysical id\t: 1\ncore id\t: 0\n";
  const std::string arm = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n";
  struct Case {
    const char* name;
    std::string text;
    uint64_t logical;
    std::optional<uint64_t> physical;
    std::string model;
  };
  // Processors without core ids leave the physical count unknown rather than zero and give an
  // empty model; the empty input instead gives unknown.
  const std::vector<Case> cases = {
      {"hyper-threaded", x86, 4, 2, "Intel(R) Core(TM) i5"},
      {"same core id on two sockets", two_sockets, 2, 2, "X"},
      {"no brand and no core ids", arm, 2, std::nullopt, ""},
      {"nothing listed", "", 0, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuFacts cpu = parse_cpuinfo(c.text);
    EXPECT_EQ(cpu.logical_count, c.logical);
    EXPECT_EQ(cpu.physical_cores, c.physical);
    EXPECT_EQ(cpu_model_of(cpu), c.model);
  }
  // Unicode white space (no-break space, ideographic space) is trimmed too.
  EXPECT_EQ(cpu_model_of(CpuFacts{1, "\xC2\xA0 Brand\xE3\x80\x80", std::nullopt}), "Brand");
}

// Values are read in kB and multiplied by 1024, and MemFree is not taken as available.
// bytes_to_mib truncates: 16314664 kB divided by 1024 is 15932 with 296 left over, so 15932. A
// missing MemAvailable reads as 0.
TEST(HardwareTest, MemoryFromMeminfo) {
  const MemoryFacts mem = parse_meminfo(
      "MemTotal:       16314664 kB\nMemFree:          123 kB\nMemAvailable:    8000000 kB\n");
  EXPECT_EQ(mem, (MemoryFacts{16314664ULL * 1024, 8000000ULL * 1024}));
  EXPECT_EQ(bytes_to_mib(mem.total_bytes), 15932u);
  EXPECT_EQ(parse_meminfo("MemTotal: 1024 kB\n"), (MemoryFacts{1048576, 0}));
  EXPECT_EQ(bytes_to_mib(1048575), 0u);
  EXPECT_EQ(bytes_to_mib(1048576), 1u);
}

TEST(HardwareTest, MeminfoKibibytesBeyondTheByteRangeSaturate) {
  // 2^54 kB and more is more bytes than 64 bits hold; a wrapped product would report a
  // machine with almost no memory.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 2^54 kB times 1024 is exactly 2^64, one past the maximum, so it clamps; 2^54 - 1 kB gives 2^64
  // - 1024 bytes, which fits and stays exact.
  EXPECT_EQ(parse_meminfo("MemTotal: 18014398509481984 kB\n").total_bytes, kMax);
  EXPECT_EQ(parse_meminfo("MemAvailable: 18446744073709551615 kB\n").available_bytes, kMax);
  EXPECT_EQ(parse_meminfo("MemTotal: 18014398509481983 kB\n").total_bytes, 18014398509481983ULL * 1024);
}

// Proc, tmpfs, overlay, network and squashfs mounts are skipped before any space query, the
// repeated / is asked once, and octal escapes are decoded, \040 to a space and \377 to the raw
// byte 0xFF.
TEST(HardwareTest, LocalDisksFromMounts) {
  const std::string mounts =
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "overlay /var/lib/docker/x overlay rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "/dev/loop3 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sdb1 /media/My\\040Disk vfat rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sdc1 /empty ext4 rw 0 0\n"
      "/dev/sdd1 /gone ext4 rw 0 0\n"
      "/dev/sde1 /bad\\377 ext4 rw 0 0\n";
  std::vector<std::string> asked;
  // Records every mount point queried; /gone gets no answer and must be dropped.
  auto space_of = [&](const std::string& mount) -> std::optional<platform::VolumeSpace> {
    asked.push_back(mount);
    if (mount == "/") return platform::VolumeSpace{999'999'999'999, 1'500'000'000};
    if (mount == "/media/My Disk") return platform::VolumeSpace{64'000'000'000, 0};
    if (mount == "/empty") return platform::VolumeSpace{0, 0};
    if (mount == "/bad\xFF") return platform::VolumeSpace{2'000'000'000, 1'999'999'999};
    return std::nullopt;
  };
  const auto disks = list_local_disks(mounts, space_of);
  // Pseudo, network and image file systems are never queried: a dead network mount would hang.
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/media/My Disk", "/empty", "/gone", "/bad\xFF"}));
  // Sizes are decimal gigabytes, truncated: 999,999,999,999 bytes is 999 and 1,500,000,000 is 1.
  // /empty with a zero total and /gone are dropped, and the 0xFF byte is queried raw but reported
  // as U+FFFD so the mount text stays valid UTF-8.
  const std::vector<DiskInfo> expected = {
      {"/", 999, 1}, {"/media/My Disk", 64, 0}, {"/bad\xEF\xBF\xBD", 2, 1}};
  EXPECT_EQ(collect_disks(disks), expected);
}

TEST(HardwareTest, DisksFromVolumeMountPoints) {
  // Every mount point of a volume is its own entry, in the given order, and a volume counted
  // twice (two mount points) is not merged; unsizable and empty volumes are dropped.
  const std::vector<std::string> points = {"C:\\", "D:\\", "C:\\mnt\\data\\", "E:\\", "F:\\"};
  auto space_of = [](const std::string& mount) -> std::optional<platform::VolumeSpace> {
    if (mount == "C:\\" || mount == "C:\\mnt\\data\\") return platform::VolumeSpace{999'999'999'999, 2'000'000'000};
    if (mount == "D:\\") return platform::VolumeSpace{0, 0};
    if (mount == "F:\\") return platform::VolumeSpace{16'000'000'000, 15'999'999'999};
    return std::nullopt;
  };
  const std::vector<DiskSpace> expected = {{"C:\\", 999'999'999'999, 2'000'000'000},
                                           {"C:\\mnt\\data\\", 999'999'999'999, 2'000'000'000},
                                           {"F:\\", 16'000'000'000, 15'999'999'999}};
  EXPECT_EQ(size_volumes(points, space_of), expected);
}

TEST(HardwareTest, LocalIpv4List) {
  using platform::InterfaceAddress;
  using platform::IpFamily;
  const std::vector<InterfaceAddress> list = {
      {"lo", IpFamily::V4, "127.0.0.1", true},
      {"lo", IpFamily::V6, "::1", true},
      {"eth0", IpFamily::V6, "fe80::1", false},
      {"eth0", IpFamily::V4, "10.0.0.5", false},
      {"wlan0", IpFamily::V4, "192.168.1.20", false},
      {"dummy", IpFamily::V4, "127.5.5.5", false},
      {"usb0", IpFamily::V4, "169.254.10.20", false},
      {"eth1", IpFamily::V4, "10.0.0.5", false},
      {"eth2", IpFamily::V4, "12.7.0.1", false},
  };
  EXPECT_EQ(collect_local_ips(list),
            (std::vector<std::string>{"10.0.0.5", "192.168.1.20", "169.254.10.20", "10.0.0.5", "12.7.0.1"}));
  // Loopback and IPv6 entries alone give an empty list.
  EXPECT_TRUE(collect_local_ips({list[0], list[1], list[2]}).empty());
}

// The real detection runs here, so only facts true on any machine are checked: at least one
// logical core, physical no more than logical, available no more than total, valid UTF-8 text, no
// 127. address and no region.
TEST(HardwareTest, LiveReportHasTheExpectedShape) {
  const HardwareInfo info = detect_hardware();
  EXPECT_EQ(info.os, std::string(platform::os_name()));
  EXPECT_FALSE(info.os_version.empty());
  EXPECT_FALSE(info.cpu_model.empty());
  EXPECT_GE(info.cpu_logical_cores, 1u);
  EXPECT_LE(info.cpu_physical_cores, info.cpu_logical_cores);
  EXPECT_GT(info.total_ram_mb, 0u);
  EXPECT_LE(info.available_ram_mb, info.total_ram_mb);
  EXPECT_FALSE(info.region.has_value());
  for (const auto& d : info.disks) {
    EXPECT_TRUE(text::is_valid_utf8(d.mount));
    EXPECT_LE(d.available_gb, d.total_gb);
  }
  // rfind starting at 0 can only match at position 0, so this is a prefix test.
  for (const auto& ip : info.local_ips) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  for (const auto& g : info.gpus) EXPECT_TRUE(text::is_valid_utf8(g.model));
  EXPECT_TRUE(text::is_valid_utf8(info.hostname));
  // The separate call must match the list the report stored, which relies on the interfaces not
  // changing between the two calls.
  auto ips = local_ipv4_addresses();
  ASSERT_TRUE(ips.ok());
  EXPECT_EQ(*ips, info.local_ips);
}

}  // namespace
}  // namespace velloc::node
