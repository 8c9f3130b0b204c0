// Hardware detection: the report of this machine (host, OS, CPU, memory, disks, GPUs, local
// IPv4 addresses) built from the platform's raw facts by the pure functions below.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "node/src/hardware/hardware_info.h"
#include "platform/sysinfo.h"

namespace velloc::node {

// Fills the report from the running system. Blocking (file reads, the GPU query, one
// statvfs per local disk): run it on the blocking threads. Never fails: every source that
// cannot be read has its fallback value; only a failed GPU query is logged (WARN "GPU
// detection failed", target velloc_node::hardware), and then `gpus` is empty.
HardwareInfo detect_hardware();

// The local IPv4 list (collect_local_ips over the interfaces), or the listing error.
// Blocking but quick. The RPC worker takes its first entry as its LAN address.
Result<std::vector<std::string>> local_ipv4_addresses();

// ---- GPUs -------------------------------------------------------------------------------

// One row of the display-controller query. A property the row lacks (or that held NULL) is
// absent. Field names are the query's property names.
struct Win32_VideoController {
  std::optional<std::string> Name;
  std::optional<std::string> DriverVersion;
  std::optional<std::string> AdapterCompatibility;
  bool operator==(const Win32_VideoController&) const = default;
};

// The row's three properties; other properties are ignored. Texts that are not valid UTF-8
// have their invalid parts replaced by U+FFFD.
Win32_VideoController video_controller_from_row(const platform::WmiRow& row);

// Display adapter description (registry "DriverDesc") -> adapter memory in MiB.
using VramByAdapter = std::map<std::string, uint64_t>;

// The report entry of one adapter, or nothing for a row without `Name`. The CUDA flag is set
// when "vendor model" (ASCII lower-cased) contains "nvidia", "geforce" or "quadro"; the ROCm
// flag when it contains "amd" or "radeon". VRAM is the map's entry for exactly `Name`, else 0.
std::optional<GpuInfo> map_gpu_row(const Win32_VideoController& row, const VramByAdapter& vram);

// The two values read from one subkey of the display-adapter class key.
struct DisplayAdapterValues {
  std::optional<platform::RegistryValue> driver_desc;  // "DriverDesc"
  std::optional<platform::RegistryValue> memory_size;  // "HardwareInformation.qwMemorySize"
};

// The VRAM map: for each subkey in order whose description is a text value and whose memory
// size is an 8-byte QWORD, description -> bytes >> 20; a later subkey with the same
// description replaces the earlier value; other subkeys are skipped.
VramByAdapter build_vram_by_adapter(const std::vector<DisplayAdapterValues>& subkeys);

// A registry text value (string, expandable string or multi-string) decoded from UTF-16LE,
// invalid units as U+FFFD, trailing NULs removed, and for a multi-string the inner NUL
// separators turned into line feeds; nothing for any other type.
std::optional<std::string> registry_text(const platform::RegistryValue& value);
// A QWORD value of exactly 8 bytes, a DWORD value of exactly 4 bytes; nothing otherwise.
std::optional<uint64_t> registry_qword(const platform::RegistryValue& value);
std::optional<uint32_t> registry_dword(const platform::RegistryValue& value);

// ---- operating system ---------------------------------------------------------------------

// Windows: major, a space and the build in parentheses, "10 (19045)". The major is 11 when
// the build text is an unsigned 32-bit decimal of at least 22000 (digits, an optional leading
// "+"); otherwise the DWORD `major`, or 0 when unreadable. An unreadable build gives "".
std::string format_windows_os_version(const std::optional<platform::RegistryValue>& build,
                                      const std::optional<platform::RegistryValue>& major);

// Linux: the os-release PRETTY_NAME; without one NAME and VERSION_ID joined by a blank;
// "" when neither is there. Quoting and backslash escapes of the file are undone.
std::string linux_os_version(std::string_view os_release);

// ---- CPU and memory --------------------------------------------------------------------------

struct CpuFacts {
  uint64_t logical_count = 0;             // processors listed
  std::optional<std::string> first_brand;  // the first processor's brand text, raw
  std::optional<uint64_t> physical_cores;  // nothing when the system does not tell
  bool operator==(const CpuFacts&) const = default;
};

// From /proc/cpuinfo: one processor per "processor" entry, the brand from "model name",
// physical cores as the distinct ("physical id", "core id") pairs.
CpuFacts parse_cpuinfo(std::string_view text);

// The brand text with Unicode white space trimmed (lossy UTF-8); "unknown" when no processor
// is listed.
std::string cpu_model_of(const CpuFacts& cpu);

struct MemoryFacts {
  uint64_t total_bytes = 0;      // 0 when unknown
  uint64_t available_bytes = 0;  // 0 when unknown
  bool operator==(const MemoryFacts&) const = default;
};

// From /proc/meminfo: "MemTotal" and "MemAvailable" (given in kB).
MemoryFacts parse_meminfo(std::string_view text);

// Whole MiB, rounded down.
constexpr uint64_t bytes_to_mib(uint64_t bytes) { return bytes >> 20; }
// Whole decimal GB, rounded down.
constexpr uint64_t bytes_to_gb(uint64_t bytes) { return bytes / 1'000'000'000; }

// ---- disks -----------------------------------------------------------------------------------

// One line of /proc/self/mounts, with the octal escapes (\040 and the like) undone.
struct MountEntry {
  std::string source;
  std::string mount_point;
  std::string fs_type;
  bool operator==(const MountEntry&) const = default;
};

std::vector<MountEntry> parse_mounts(std::string_view text);

// A local disk: a file system on a block device (source under /dev/), other than read-only
// image and optical formats (squashfs, iso9660, udf). Pseudo and network file systems are not.
bool is_local_disk_mount(const MountEntry& mount);

// One entry of the system's disk list.
struct DiskSpace {
  std::string mount_point;  // raw bytes
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  bool operator==(const DiskSpace&) const = default;
};

// The disk list from the mounts text: each local disk mount point once, in mount order, sized
// by `space_of` (not called for other mounts); mount points it cannot size, and file systems
// of total size 0, are left out.
std::vector<DiskSpace> list_local_disks(
    std::string_view mounts_text,
    const std::function<std::optional<platform::VolumeSpace>(const std::string&)>& space_of);

// The disk list from volume mount points (the systems that list volumes rather than mounts):
// each mount point in order, sized by `space_of`; those it cannot size, and volumes of total
// size 0, are left out.
std::vector<DiskSpace> size_volumes(
    const std::vector<std::string>& mount_points,
    const std::function<std::optional<platform::VolumeSpace>(const std::string&)>& space_of);

// The report's disks, in the same order: mount point as lossy UTF-8, sizes in decimal GB.
std::vector<DiskInfo> collect_disks(const std::vector<DiskSpace>& disks);

// ---- network ---------------------------------------------------------------------------------

// The IPv4 addresses in list order, without IPv6 ones and without those whose first octet is
// 127. Link-local and duplicate addresses are kept.
std::vector<std::string> collect_local_ips(const std::vector<platform::InterfaceAddress>& list);

}  // namespace velloc::node
