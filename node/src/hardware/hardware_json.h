// JSON forms of the hardware report: compact for the register message, pretty for the
// `detect` subcommand. Keys in field order, every key always written.
#pragma once

#include <string>

#include "common/error.h"
#include "common/json_writer.h"
#include "node/src/hardware/hardware_info.h"

namespace velloc::node {

// Append the object to `out` (compact: no whitespace, no final line feed). Fail only when
// the buffer cannot grow.
Status serialize_hardware_info(const HardwareInfo& info, std::string& out);
Status serialize_disk_info(const DiskInfo& disk, std::string& out);
Status serialize_gpu_info(const GpuInfo& gpu, std::string& out);

// The same objects in the pretty layout (two-space indent, ": " after keys, empty lists as
// "[]", no final line feed), as top-level values.
Status serialize_hardware_info_pretty(const HardwareInfo& info, std::string& out);
Status serialize_disk_info_pretty(const DiskInfo& disk, std::string& out);
Status serialize_gpu_info_pretty(const GpuInfo& gpu, std::string& out);

// Write the object as the next value of `w`, in the writer's layout; for embedding the
// report in a larger document (the register message). Throws std::bad_alloc only.
void write_hardware_info(json::Writer& w, const HardwareInfo& info);
void write_disk_info(json::Writer& w, const DiskInfo& disk);
void write_gpu_info(json::Writer& w, const GpuInfo& gpu);

}  // namespace velloc::node
