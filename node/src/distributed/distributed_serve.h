// The serving side of distributed inference: on the coordinator's order, start llama-server
// with a local model file spread over remote RPC workers, wait until it has loaded the model,
// then route the model to it (DistributedEndpoints) and report the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/src/config/config.h"
#include "node/src/distributed/rpc_worker.h"
#include "node/src/ws_client/protocol/outbound_queue.h"

namespace velloc::node {

namespace net = boost::asio;

// Everything the serve task owns.
struct DistributedServeTask {
  NodeConfig config;
  OutboundSender outbound;
  std::string session_id;
  std::string model_path;
  std::string model_id;
  std::vector<std::string> rpc_endpoints;  // "host:port", in the coordinator's order
  uint16_t port = 0;
  std::vector<std::string> extra_args;
  DistributedEnvironment environment;
  // Begun by the handler; a stop of the session before the server is recorded cancels it.
  PendingStart start;
};

// Answers a StartDistributedServe order. Returns at once and never fails. Refuses (WARN
// "distributed serve failed" and a failed distributed_ready, both before it returns, nothing
// started) when allow_distributed is false ("distributed disabled in config"), nothing
// readable is at `model_path` ("model file not found: {path}"; a folder passes, the file is
// not opened), `model_id` is not one llama-server alias as it is (empty, a comma, a blank at
// either end: "model id not usable as a llama-server alias: {id}") or an extra argument fails
// first_disallowed_extra_arg ("extra argument not allowed: {arg}"). Otherwise spawns
// run_distributed_serve detached on a fresh strand.
void handle_start_distributed_serve(const NodeConfig& config, const OutboundSender& outbound,
                                    std::string_view session_id, std::string_view model_path,
                                    std::string_view model_id, std::vector<std::string> rpc_endpoints,
                                    uint16_t port, std::vector<std::string> extra_args,
                                    DistributedEnvironment environment);

// The serve task: provisions llama.cpp, times a TCP connect to every worker (any failure ends
// it), refuses a port that something holds on 127.0.0.1 ("port in use: {port}"), starts
// llama-server (ended with this process; "--rpc" only with workers), records it
// under the session, polls "/health" until a 2xx answer that is our server's own (the
// session's processes still run afterwards and "/v1/models" lists `model_id`; otherwise
// polling goes on) and then enters the model's local URL "http://127.0.0.1:{port}" and queues
// one distributed_ready (ok, "cluster live", the pings). A process of the session that ends,
// or a stop of the session, before the server is live ends it with a failure; so does the
// load deadline, after stopping the session (on the blocking pool, awaited). A stop before
// the server is recorded leaves nothing running and nothing recorded. Queues exactly
// one answer. Must run on an executor that runs one handler at a time.
net::awaitable<void> run_distributed_serve(DistributedServeTask task);

// The first entry of `extra_args` that fails the allow-list, or nothing when all pass. Only
// options of llama-server that tune inference pass, each with a value of its form: context
// and batch sizes, threads, parallel slots, continuous batching, flash attention, cache
// types, KV offload, tensor split, split mode, main GPU, load mode (this llama-server has no
// --mlock or --no-mmap), and the sampling defaults. An unknown option, or any other argument,
// is refused itself; a bad value is refused as the value, a missing one as its option.
std::optional<std::string> first_disallowed_extra_arg(const std::vector<std::string>& extra_args);

// Logs WARN "distributed serve failed" (session_id, why) and queues distributed_ready with
// ok false, detail = `why` and no pings; a closed queue drops it.
void report_serve_failure(const OutboundSender& outbound, std::string_view session_id, std::string_view model_id,
                          std::string_view why);

// The time in milliseconds that a TCP connection to `endpoint` ("host:port", host resolved
// first; "[v6]:port" too) took to open, the whole attempt bounded by `timeout`, or -1.0 when
// none opened (bad text, resolution failure, refused, time-out). The connection is closed at
// once, nothing sent. Resolution runs on `runtime`'s blocking pool.
net::awaitable<float> ping_worker(std::string endpoint, Duration timeout, rt::Runtime& runtime);

// The ping list as logged and reported on failure: "[12.5, -1.0]" (shortest decimal of each
// 32-bit value, ".0" when whole).
std::string format_pings(const std::vector<float>& pings);

}  // namespace velloc::node
