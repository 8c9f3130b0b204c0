// The periodic tasks of one coordinator session: heartbeat, GPU telemetry, coordinator latency
// probe and model-list refresh. start_session_tasks (session_state.h) starts them; the task
// bodies are here so that each can be run on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "node/src/backend/abort.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/job_map.h"
#include "node/src/backend/timings.h"
#include "node/src/hardware/gpu_telemetry.h"
#include "node/src/ws_client/protocol/node_message.h"
#include "node/src/ws_client/protocol/outbound_queue.h"
#include "node/src/ws_client/session_state.h"

namespace velloc::node {

class DistributedEndpoints;

// A configured period in whole seconds as a Duration: 0 is taken as 1 s, so that a zero in
// the configuration cannot make a task spin; values the clock cannot hold saturate.
Duration session_period(uint64_t seconds);

// The coordinator's health page for `coordinator_url`: "ws://" gives "http://", "wss://"
// "https://" (exact lower-case bytes), followed by the text up to the first '/' after the
// scheme and "/healthz". Any other beginning gives nothing ("ws://127.0.0.1:8090/node/ws" ->
// "http://127.0.0.1:8090/healthz").
std::optional<std::string> coordinator_health_url(std::string_view coordinator_url);

// The status a heartbeat carries: the count, the limit and the telemetry snapshot's figures;
// available RAM is always absent.
NodeStatus make_node_status(uint32_t active_jobs, uint32_t max_concurrent_jobs,
                            const SessionTelemetry::Snapshot& telemetry);

// Pushes a heartbeat at once and then one per `interval`, measured from the end of one push
// to the start of the next pass. Ends when a push finds the queue closed, or on abort.
net::awaitable<void> heartbeat_loop(Duration interval, std::shared_ptr<SessionTelemetry> telemetry,
                                    std::shared_ptr<RunningJobCounter> running, OutboundSender outbound,
                                    uint32_t max_concurrent_jobs, AbortHandle abort);

// One blocking GPU sample (query_gpu_telemetry in production).
using GpuSampler = std::function<std::optional<GpuTelemetry>()>;

// Samples at once and then every `interval`, each sample run on `blocking` and awaited, and
// stores every result in `telemetry` (an empty one clears the figures). The first empty
// result, or a sample that does not complete, ends the task. An abort drops a sample still running (it runs to
// its end on its thread; its result is discarded). `blocking` must outlive the task.
net::awaitable<void> gpu_telemetry_loop(std::shared_ptr<SessionTelemetry> telemetry, GpuSampler sample,
                                        net::thread_pool* blocking, Duration interval, AbortHandle abort);

// Without a health URL ends at once. Otherwise, at once and then every
// `timings.coordinator_probe_interval`: GET the URL (connect time-out
// `timings.coordinator_probe_connect_timeout`, whole exchange
// `timings.coordinator_probe_request_timeout`); a 2xx answer stores the time to its response
// head in milliseconds (the body is never read), anything else clears the latency. The proxy
// for the URL is looked up before the clock starts (http::look_up_proxy), so a slow automatic
// proxy configuration does not count as the coordinator's time. Never ends by itself.
net::awaitable<void> coordinator_probe_loop(std::optional<std::string> health_url,
                                            std::shared_ptr<SessionTelemetry> telemetry, Timings timings,
                                            AbortHandle abort);

// Every `interval` (the first check one interval after the start): lists the backend's models
// and appends the live distributed ones of `distributed` (which outlives the task); a list that differs from `last_sent` (length, or id /
// backend / loaded at any position) becomes the last sent and goes out as models_update. When
// the listing fails, a non-empty distributed-only list that differs is sent the same way, and
// WARN "model refresh failed" (error = plain text) is logged. Ends when a push after a
// successful listing finds the queue closed, or on abort.
net::awaitable<void> models_refresh_loop(std::vector<ModelInfo> last_sent, Duration interval,
                                         std::shared_ptr<const BackendClient> backend,
                                         const DistributedEndpoints& distributed, OutboundSender outbound,
                                         AbortHandle abort);

}  // namespace velloc::node
