// Every fixed time of the agent in one value, the production values as defaults, so that tests
// can run the same code with milliseconds. Passed by value (it is small and never changes).
// Configured times (whole seconds) go through http::saturating_seconds instead.
#pragma once

#include <chrono>
#include <cstdint>

namespace velloc::node {

using Duration = std::chrono::steady_clock::duration;

struct Timings {
  // Backend client (every request it sends).
  Duration backend_connect_timeout = std::chrono::seconds(10);
  // GET "/v1/models", the whole exchange.
  Duration list_models_timeout = std::chrono::seconds(10);

  // Self-benchmark: first wait after registration, then up to `benchmark_idle_checks` waits of
  // `benchmark_idle_wait` while jobs run; the request's whole exchange; the wait per chunk.
  Duration benchmark_start_delay = std::chrono::seconds(20);
  Duration benchmark_idle_wait = std::chrono::seconds(60);
  uint32_t benchmark_idle_checks = 10;
  Duration benchmark_request_timeout = std::chrono::seconds(300);
  Duration benchmark_chunk_timeout = std::chrono::seconds(120);

  // LM Studio watchdog: period between checks.
  Duration lmstudio_check_interval = std::chrono::seconds(60);

  // llama.cpp provisioning: one archive download, the whole exchange.
  Duration llamacpp_download_timeout = std::chrono::seconds(1800);

  // RPC worker: wait between the start of rpc-server and its report.
  Duration rpc_worker_ready_delay = std::chrono::milliseconds(1500);

  // Distributed serve: TCP ping per worker, the whole load, one health request, and the pause
  // between health requests.
  Duration worker_ping_timeout = std::chrono::seconds(5);
  Duration model_load_timeout = std::chrono::seconds(900);
  Duration health_request_timeout = std::chrono::seconds(3);
  Duration health_poll_interval = std::chrono::seconds(3);

  // Coordinator link: the whole opening of the WebSocket connection; one wait for the next
  // frame during the handshake; the reconnect back-off (first wait, upper bound) and the
  // attempt length beyond which the back-off starts over.
  Duration coordinator_connect_timeout = std::chrono::seconds(15);
  Duration handshake_read_timeout = std::chrono::seconds(15);
  Duration initial_reconnect_delay = std::chrono::seconds(1);
  Duration max_reconnect_delay = std::chrono::seconds(60);
  Duration stable_attempt_threshold = std::chrono::seconds(30);

  // Session tasks: period of the GPU sample and of the latency probe; the probe's connect
  // and per-request time-outs.
  Duration gpu_telemetry_interval = std::chrono::seconds(30);
  Duration coordinator_probe_interval = std::chrono::seconds(30);
  Duration coordinator_probe_connect_timeout = std::chrono::seconds(5);
  Duration coordinator_probe_request_timeout = std::chrono::seconds(10);
};

}  // namespace velloc::node
