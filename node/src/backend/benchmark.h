// The once-per-session self-benchmark: one streamed chat completion with a fixed prompt on the
// first language model the backend lists, reported as time to first token and token rate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/abort.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/job_map.h"
#include "node/src/backend/timings.h"
#include "node/src/ws_client/protocol/node_message.h"
#include "node/src/ws_client/protocol/outbound_queue.h"

namespace velloc::node {

inline constexpr std::string_view kBenchmarkPrompt =
    "Write a short story about a lighthouse keeper. Keep it under 150 words.";

// A copy of the first id whose ASCII-lower-cased form does not contain "embed" (an empty id
// qualifies), in its own case; nullopt when there is none.
std::optional<std::string> pick_benchmark_model(const std::vector<ModelInfo>& models);

// The compact request body, keys in byte order:
// {"max_tokens":128,"messages":[{"content":PROMPT,"role":"user"}],"model":MODEL,"stream":true}
std::string benchmark_request_body(std::string_view model);

// The reported figures: ttft_ms = whole milliseconds of `to_first_token`; tokens_per_sec =
// max(tokens - 1, 1) / max(`streaming` in seconds, 0.001), in 32-bit float.
NodeMessage::Benchmark benchmark_figures(std::string model, Duration to_first_token, Duration streaming,
                                         uint32_t tokens);

// One measurement, without the waits before it and without logging: list the models, pick
// one, POST the body with `timings.benchmark_request_timeout` over the whole exchange, each
// wait for body bytes bounded by `timings.benchmark_chunk_timeout`, and count the non-empty
// payloads up to "[DONE]" or the end of the body. Errors: the listing's own; "no language
// model available to benchmark"; "POST {url}" over the cause; "benchmark request returned
// {status text}"; "benchmark stream idle timeout"; "reading benchmark stream" over the cause
// (an event larger than 64 MiB among them); "benchmark produced no output". Returns early
// (an error to drop) once `abort` is set.
net::awaitable<Result<NodeMessage::Benchmark>> measure_benchmark(std::shared_ptr<const BackendClient> client,
                                                                 Timings timings, AbortHandle abort);

// The session task: sleeps `timings.benchmark_start_delay`; then, while `running` is not 0,
// sleeps `timings.benchmark_idle_wait`, looking at most `timings.benchmark_idle_checks` times;
// INFO "running self-benchmark"; measures; INFO "benchmark complete" (model, tokens_per_sec,
// ttft_ms) and pushes the benchmark message, or WARN "benchmark failed" (error = plain text)
// and sends nothing. An aborted run logs and sends nothing more. Spawn it with
// spawn_abortable on a worker thread; its handle belongs in the session's task list.
net::awaitable<void> run_benchmark(std::shared_ptr<RunningJobCounter> running,
                                   std::shared_ptr<const BackendClient> client, OutboundSender outbound,
                                   Timings timings, AbortHandle abort);

}  // namespace velloc::node
