/*
 * Writes the hardware report and its disk and GPU entries as JSON through json::Writer, with one
 * write function per record and keys in fixed order. write_hardware_info calls the disk and GPU
 * writers for its arrays. The serialize wrappers create a writer over the caller's string in
 * compact or pretty layout, run the matching write function, and turn allocation and length
 * exceptions into an Error.
 */
#include "node/src/hardware/hardware_json.h"

#include <new>
#include <stdexcept>

namespace velloc::node {

namespace {

// Only these two exception types become an Error; any other exception thrown by write propagates
// to the caller.
template <class T, class Write>
Status serialize(const T& value, std::string& out, json::Layout layout, Write write) {
  try {
    json::Writer w(out, layout);
    write(w, value);
    return {};
  } catch (const std::bad_alloc&) {
    return Error("writing JSON: out of memory");
  } catch (const std::length_error&) {
    return Error("writing JSON: text too long");
  }
}

}  // namespace

void write_disk_info(json::Writer& w, const DiskInfo& disk) {
  w.begin_object();
  w.key("mount");
  w.string(disk.mount);
  w.key("total_gb");
  w.uint(disk.total_gb);
  w.key("available_gb");
  w.uint(disk.available_gb);
  w.end_object();
}

void write_gpu_info(json::Writer& w, const GpuInfo& gpu) {
  w.begin_object();
  w.key("vendor");
  w.string(gpu.vendor);
  w.key("model");
  w.string(gpu.model);
  w.key("vram_mb");
  w.uint(gpu.vram_mb);
  w.key("driver_version");
  w.string(gpu.driver_version);
  w.key("supports_cuda");
  w.boolean(gpu.supports_cuda);
  w.key("supports_rocm");
  w.boolean(gpu.supports_rocm);
  w.end_object();
}

void write_hardware_info(json::Writer& w, const HardwareInfo& info) {
  w.begin_object();
  w.key("hostname");
  w.string(info.hostname);
  w.key("os");
  w.string(info.os);
  w.key("os_version");
  w.string(info.os_version);
  w.key("cpu_model");
  w.string(info.cpu_model);
  w.key("cpu_physical_cores");
  w.uint(info.cpu_physical_cores);
  w.key("cpu_logical_cores");
  w.uint(info.cpu_logical_cores);
  w.key("total_ram_mb");
  w.uint(info.total_ram_mb);
  w.key("available_ram_mb");
  w.uint(info.available_ram_mb);
  w.key("disks");
  w.begin_array();
  // An empty list still writes an empty array, so the key is always present.
  for (const auto& disk : info.disks) write_disk_info(w, disk);
  w.end_array();
  w.key("gpus");
  w.begin_array();
  for (const auto& gpu : info.gpus) write_gpu_info(w, gpu);
  w.end_array();
  // The key is written even without a value, as null, so readers always find it.
  w.key("region");
  if (info.region) {
    w.string(*info.region);
  } else {
    w.null();
  }
  w.key("local_ips");
  w.begin_array();
  for (const auto& ip : info.local_ips) w.string(ip);
  w.end_array();
  w.end_object();
}

Status serialize_hardware_info(const HardwareInfo& info, std::string& out) {
  // The layout is the only difference between each compact wrapper and its pretty twin below.
  return serialize(info, out, json::Layout::Compact, write_hardware_info);
}
Status serialize_disk_info(const DiskInfo& disk, std::string& out) {
  return serialize(disk, out, json::Layout::Compact, write_disk_info);
}
Status serialize_gpu_info(const GpuInfo& gpu, std::string& out) {
  return serialize(gpu, out, json::Layout::Compact, write_gpu_info);
}
Status serialize_hardware_info_pretty(const HardwareInfo& info, std::string& out) {
  return serialize(info, out, json::Layout::Pretty, write_hardware_info);
}
Status serialize_disk_info_pretty(const DiskInfo& disk, std::string& out) {
  return serialize(disk, out, json::Layout::Pretty, write_disk_info);
}
Status serialize_gpu_info_pretty(const GpuInfo& gpu, std::string& out) {
  return serialize(gpu, out, json::Layout::Pretty, write_gpu_info);
}

}  // namespace velloc::node
