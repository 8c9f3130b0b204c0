// The agent's configuration record, read once at start from a TOML file with defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velloc::node {

struct NodeConfig {
  std::string coordinator_url = "ws://127.0.0.1:8090/node/ws";
  std::string backend_url = "http://127.0.0.1:1234";
  std::string backend_kind = "lmstudio";
  uint32_t max_concurrent_jobs = 1;
  std::optional<std::string> enroll_token;
  std::optional<std::filesystem::path> identity_path;
  uint64_t job_total_timeout_secs = 600;
  uint64_t job_idle_timeout_secs = 120;
  uint64_t heartbeat_interval_secs = 10;
  uint64_t models_refresh_secs = 60;
  bool benchmark_on_connect = true;
  std::optional<std::filesystem::path> llamacpp_dir;
  bool allow_distributed = true;

  bool operator==(const NodeConfig&) const = default;
};

// The thirteen keys of the configuration file, in declaration order.
enum class NodeConfigField : uint8_t {
  CoordinatorUrl,
  BackendUrl,
  BackendKind,
  MaxConcurrentJobs,
  EnrollToken,
  IdentityPath,
  JobTotalTimeoutSecs,
  JobIdleTimeoutSecs,
  HeartbeatIntervalSecs,
  ModelsRefreshSecs,
  BenchmarkOnConnect,
  LlamacppDir,
  AllowDistributed,
};

// The field whose key is exactly `key` (byte for byte), or nullopt for any other key.
std::optional<NodeConfigField> identify_node_config_field(std::string_view key);

// Reads the record from a TOML document (UTF-8 text; a leading byte-order mark is skipped).
// Root keys are read in document order; absent keys keep their defaults. A syntax error or a
// key or value the record does not accept gives an error whose text is the multi-line position
// report ("TOML parse error at line L, column C", the line, a caret run under the key or value,
// the message and a line feed); the caller adds the "parsing config {}" context.
Result<NodeConfig> deserialize_node_config(std::string_view document);

// Every default of the record.
NodeConfig default_config();

// An independent deep copy of all thirteen fields.
NodeConfig clone_node_config(const NodeConfig& config);

// Loads the file at `path`. A missing file (or an empty path) logs the WARN "config file not
// found, using defaults" and gives the defaults; an unreadable or invalid file gives an error
// with the context "reading config {}" or "parsing config {}". Synchronous.
Result<NodeConfig> load_config(std::string_view path);

}  // namespace velloc::node
