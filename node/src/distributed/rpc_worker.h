// The worker side of distributed inference: on the coordinator's order, start llama.cpp's
// rpc-server on a given port, record it under the distributed session and report the LAN
// address at which other contributor machines can reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/timings.h"
#include "node/src/config/config.h"
#include "node/src/distributed/llamacpp.h"
#include "node/src/distributed/registry.h"
#include "node/src/ws_client/protocol/outbound_queue.h"

namespace velloc::rt {
class Runtime;
}

namespace velloc::node {

namespace net = boost::asio;

// The error both distributed orders answer with while allow_distributed is false.
inline constexpr std::string_view kDistributedDisabled = "distributed disabled in config";

// What the distributed tasks use besides the order itself. `runtime` and `registries` must be
// set; the other defaults are the production ones, tests replace them.
struct DistributedEnvironment {
  Timings timings;
  // Where llama.cpp comes from when it is not installed yet.
  LlamaCppSource llamacpp_source = default_llamacpp_source();
  // The local IPv4 list (loopback excluded, interface order); the worker reports its first entry.
  std::function<Result<std::vector<std::string>>()> local_addresses;  // empty: local_ipv4_addresses
  // Where the tasks are spawned (a fresh strand each) and their blocking work runs.
  rt::Runtime* runtime = nullptr;
  // The process's registries, where the started processes and live models are recorded.
  DistributedRegistries* registries = nullptr;
};

// Everything the worker task owns.
struct RpcWorkerTask {
  NodeConfig config;
  OutboundSender outbound;
  std::string session_id;
  uint16_t port = 0;
  DistributedEnvironment environment;
  // Begun by the handler; a stop of the session before the process is recorded cancels it.
  PendingStart start;
};

// Answers a StartRpcWorker order. Returns at once and never fails. With allow_distributed
// false: logs WARN "cannot start rpc worker" and queues rpc_worker_ready with an empty
// endpoint before it returns, and starts nothing. Otherwise spawns run_rpc_worker as a
// detached task on a fresh strand (never aborted) and sends nothing itself.
void handle_start_rpc_worker(const NodeConfig& config, const OutboundSender& outbound,
                             std::string_view session_id, uint16_t port, DistributedEnvironment environment);

// The worker task: provisions llama.cpp, starts "rpc-server -H 0.0.0.0 -p PORT", records it
// in DistributedSessions, waits timings.rpc_worker_ready_delay and queues exactly one
// rpc_worker_ready: "{first LAN IPv4}:{port}" when every process of the session still runs,
// an empty endpoint when one has ended or the session was stopped meanwhile (a stop before the
// process is recorded: nothing is left running, and nothing recorded), and the failure
// report for a step that failed. The started process is left to the registry whatever happens.
// Must run on an executor that runs one handler at a time.
net::awaitable<void> run_rpc_worker(RpcWorkerTask task);

// Logs WARN "cannot start rpc worker" (session_id, why) and queues rpc_worker_ready with an
// empty endpoint; a closed queue drops it.
void report_rpc_worker_failure(const OutboundSender& outbound, std::string_view session_id,
                               std::string_view why);

// Spawns `task` detached on a fresh strand of `runtime`; an exception that escapes it is
// logged under `what`. Used by both distributed handlers.
void spawn_distributed_task(rt::Runtime& runtime, net::awaitable<void> task, std::string_view what);

}  // namespace velloc::node
