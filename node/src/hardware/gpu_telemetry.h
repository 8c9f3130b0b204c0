// GPU telemetry: one sample of the first NVIDIA GPU's load, temperature, power draw and memory
// in use, read from NVIDIA's `nvidia-smi` tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloc::node {

struct GpuTelemetry {
  float utilization_pct = 0;    // percent of GPU time busy
  float temperature_c = 0;      // degrees Celsius
  float power_w = 0;            // watts
  uint64_t memory_used_mb = 0;  // MiB
  bool operator==(const GpuTelemetry&) const = default;
};

// The tool and its two arguments.
inline constexpr std::string_view kNvidiaSmiProgram = "nvidia-smi";
inline constexpr std::string_view kNvidiaSmiQuery =
    "--query-gpu=utilization.gpu,temperature.gpu,power.draw,memory.used";
inline constexpr std::string_view kNvidiaSmiFormat = "--format=csv,noheader,nounits";

// How long the tool may take before it is killed and the sample given up.
inline constexpr std::chrono::milliseconds kNvidiaSmiTimeout{30'000};

// The comma-separated fields of one line, each trimmed of Unicode white space; empty pieces
// are kept (a trailing comma gives an empty last field). `line` must be valid UTF-8.
std::vector<std::string> split_trimmed_fields(std::string_view line);

// The sample in the tool's standard output (raw bytes; invalid UTF-8 is replaced first): the
// first line must hold exactly four fields, three decimal floats and an unsigned integer.
// Nothing for empty output or any other form, such as a "[N/A]" figure.
std::optional<GpuTelemetry> parse_gpu_telemetry(std::string_view stdout_bytes);

// Runs `nvidia-smi` (found through PATH) once and parses its output. Nothing when the tool
// cannot be started, exits with a code other than 0, does not end within `timeout` (it is
// then killed with its process group), or prints no valid sample. Never logs. Blocking: run
// it on the blocking threads.
std::optional<GpuTelemetry> query_gpu_telemetry(
    std::chrono::milliseconds timeout = kNvidiaSmiTimeout);

}  // namespace velloc::node
