// Raw system facts for the hardware report: texts, rows and values exactly as the system gives
// them. Making records out of them is left to portable code, so that it can be tested with
// facts captured from every system.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velloc::platform {

// The system's name as the report gives it: "Linux" here, "Windows" on Windows.
std::string_view os_name();

// The computer's host name (raw bytes), or nothing when it cannot be read.
std::optional<std::string> host_name();

// The raw text of /etc/os-release, /proc/cpuinfo, /proc/meminfo and /proc/self/mounts;
// nothing where the system has no such file or it cannot be read. Blocking file reads.
std::optional<std::string> read_os_release();
std::optional<std::string> read_cpuinfo();
std::optional<std::string> read_meminfo();
std::optional<std::string> read_mounts();

// Memory and processor figures, where the system gives them as values rather than as the
// texts above (Windows: GlobalMemoryStatusEx, GetSystemInfo, the processor's brand string,
// GetLogicalProcessorInformationEx); nothing elsewhere.
struct SystemSnapshot {
  uint64_t total_memory_bytes = 0;       // both 0 when the memory status cannot be read
  uint64_t available_memory_bytes = 0;
  uint64_t logical_processors = 0;
  std::optional<std::string> cpu_brand;  // the first processor's brand text, raw
  std::optional<uint64_t> physical_cores;  // the processor-core records; nothing when unknown
  bool operator==(const SystemSnapshot&) const = default;
};
std::optional<SystemSnapshot> system_snapshot();

// The mount points (drive roots and mounted folders, as UTF-8) of the local volumes whose drive
// type is fixed or removable, one per mount point of each volume, in the system's volume order
// (Windows); nothing where the mounts text describes the disks instead (Linux).
std::optional<std::vector<std::string>> volume_mount_points();

// Size of the file system mounted at a folder, in bytes: total, and free (all free blocks,
// not only those available to the caller).
struct VolumeSpace {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  bool operator==(const VolumeSpace&) const = default;
};

// The sizes of the file system whose mount point is `mount_point` (raw bytes of the path);
// nothing when it cannot be queried or the path is not a folder. Blocks for as long as the
// file system takes to answer, so call it only for local file systems.
std::optional<VolumeSpace> volume_space(const std::string& mount_point);

enum class IpFamily : uint8_t { V4, V6 };

// One unicast address of one network interface.
struct InterfaceAddress {
  std::string interface_name;
  IpFamily family = IpFamily::V4;
  std::string address;  // dotted decimal for V4, the usual text form for V6
  bool loopback = false;  // the interface is a loopback interface
  bool operator==(const InterfaceAddress&) const = default;
};

// Every IPv4 and IPv6 address of every interface, in interface order and, within an
// interface, address order; or the listing error.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// One row of the display-controller query: property name -> value; a property that the row
// lacks or that holds NULL is not in the map.
using WmiRow = std::map<std::string, std::string>;

// The display controllers with the properties "Name", "DriverVersion" and
// "AdapterCompatibility" (the vendor), in the system's order. On Windows this is the WMI class
// Win32_VideoController; on Linux the rows are built from /sys/class/drm/card*/device: the
// PCI vendor id gives the vendor's name, the model is given where the driver tells it
// (NVIDIA's driver, amdgpu's product name) and left out otherwise. An empty list when the
// system has no display devices; an error when they cannot be listed.
Result<std::vector<WmiRow>> query_video_controllers();

// A registry value as stored: its type code and its raw bytes.
struct RegistryValue {
  uint32_t type = 0;
  std::string data;
  bool operator==(const RegistryValue&) const = default;
};

// Registry type codes.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// The names of the subkeys of `key` under HKEY_LOCAL_MACHINE, in enumeration order (names
// that cannot be enumerated are left out); nothing when the key cannot be opened for reading,
// and always nothing on systems without a registry.
std::optional<std::vector<std::string>> registry_subkeys(std::string_view key);

// The value `name` of `key` under HKEY_LOCAL_MACHINE; nothing when the key cannot be opened
// or the value read, and always nothing on systems without a registry.
std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name);

}  // namespace velloc::platform
