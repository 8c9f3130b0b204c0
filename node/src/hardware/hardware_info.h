// The hardware report records sent with register and printed by `detect`, and their JSON
// forms (compact for the wire, pretty for the console).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velloc::node {

struct DiskInfo {
  std::string mount;
  uint64_t total_gb = 0;
  uint64_t available_gb = 0;
  bool operator==(const DiskInfo&) const = default;
};

struct GpuInfo {
  std::string vendor;
  std::string model;
  uint64_t vram_mb = 0;
  std::string driver_version;
  bool supports_cuda = false;
  bool supports_rocm = false;
  bool operator==(const GpuInfo&) const = default;
};

struct HardwareInfo {
  std::string hostname;
  std::string os;
  std::string os_version;
  std::string cpu_model;
  uint64_t cpu_physical_cores = 0;
  uint64_t cpu_logical_cores = 0;
  uint64_t total_ram_mb = 0;
  uint64_t available_ram_mb = 0;
  std::vector<DiskInfo> disks;
  std::vector<GpuInfo> gpus;
  std::optional<std::string> region;  // never set: always written as null
  std::vector<std::string> local_ips;
  bool operator==(const HardwareInfo&) const = default;
};

}  // namespace velloc::node
