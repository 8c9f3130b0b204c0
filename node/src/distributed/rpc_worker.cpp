/*
 * Answers the coordinator's StartRpcWorker order. The handler checks the config, notes a pending
 * start in the sessions registry and spawns run_rpc_worker detached on a fresh strand. The task
 * provisions llama.cpp, finds rpc-server, picks a local IPv4 address, spawns the server and hands
 * it to the registry through record_started_child. After a delay it reports whether the session's
 * processes still run. Each path past the config check ends by queuing exactly one RpcWorkerReady,
 * whose endpoint is empty on any failure or cancellation.
 */
#include "node/src/distributed/rpc_worker.h"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "node/src/backend/spawn.h"
#include "node/src/distributed/registry.h"
#include "node/src/hardware/hardware.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace velloc::node {

void report_rpc_worker_failure(const OutboundSender& outbound, std::string_view session_id,
                               std::string_view why) {
  VLOG_WARN(log::target::kDistributed, "cannot start rpc worker", log::display("session_id", session_id),
            log::debug("why", why));
  // An empty endpoint is the only way a failure reaches the coordinator; no separate error message
  // is sent.
  outbound.push(NodeMessage::RpcWorkerReady{std::string(session_id), std::string()});
}

void spawn_distributed_task(rt::Runtime& runtime, net::awaitable<void> task, std::string_view what) {
  spawn_logged(runtime.new_strand(), std::move(task), log::target::kDistributed,
               "distributed task ended by an exception", std::string(what));
}

void handle_start_rpc_worker(const NodeConfig& config, const OutboundSender& outbound,
                             std::string_view session_id, uint16_t port, DistributedEnvironment environment) {
  RpcWorkerTask task{config, outbound, std::string(session_id), port, std::move(environment), {}};
  if (!task.config.allow_distributed) {
    report_rpc_worker_failure(task.outbound, task.session_id, kDistributedDisabled);
    return;
  }
  // Begun here, before the task first runs, so that a stop handled after this order cancels the
  // start even while the task is still waiting to be scheduled.
  task.start = task.environment.registries->sessions.begin_start(task.session_id);
  rt::Runtime& runtime = *task.environment.runtime;
  spawn_distributed_task(runtime, run_rpc_worker(std::move(task)), "rpc worker");
}

net::awaitable<void> run_rpc_worker(RpcWorkerTask task) {
  // A reference into the task, which lives in the coroutine frame, so it stays valid across every
  // suspension below.
  const std::string& session_id = task.session_id;

  DistributedSessions& sessions = task.environment.registries->sessions;
  auto folder = co_await ensure_llamacpp(task.config, *task.environment.runtime, task.environment.llamacpp_source);
  if (!folder) {
    report_rpc_worker_failure(task.outbound, session_id, "llama.cpp unavailable: " + folder.error().one_line());
    co_return;
  }
  const std::optional<std::filesystem::path> program = find_rpc_server_binary(*folder);
  if (!program) {
    report_rpc_worker_failure(task.outbound, session_id, "rpc-server binary not found");
    co_return;
  }

  // Read afresh for every order: addresses change while the agent runs (DHCP, VPN).
  auto addresses = task.environment.local_addresses ? task.environment.local_addresses() : local_ipv4_addresses();
  if (!addresses || addresses->empty()) {
    report_rpc_worker_failure(task.outbound, session_id, "no LAN address");
    co_return;
  }
  // Only the first address is reported, so with several interfaces their order decides which one
  // peers use.
  const std::string address = addresses->front();

  // Stopped since the order: that stop will never end what starts now.
  if (sessions.cancelled(task.start)) {
    task.outbound.push(NodeMessage::RpcWorkerReady{session_id, std::string()});
    co_return;
  }

  platform::SpawnOptions options;
  options.program = *program;
  options.args = {"-H", "0.0.0.0", "-p", std::to_string(task.port)};
  options.no_console_window = true;
  // It listens on every interface without authentication; only this process can stop it, so
  // it must not outlive us.
  options.end_with_this_process = true;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    report_rpc_worker_failure(task.outbound, session_id, "spawn failed: " + child.error().one_line());
    co_return;
  }
  // A stop that came after the check above gets the child back here; it is ended on the blocking
  // pool and an empty endpoint is reported. Otherwise the registry owns it from now on.
  if (auto refused = sessions.record_started_child(task.start, std::move(child).value())) {
    co_await async_end_distributed_child(std::move(*refused), *task.environment.runtime);
    task.outbound.push(NodeMessage::RpcWorkerReady{session_id, std::string()});
    co_return;
  }
  VLOG_INFO(log::target::kDistributed, "rpc-server spawned", log::display("session_id", std::string_view(session_id)),
            log::display("port", task.port));

  net::steady_timer timer(co_await net::this_coro::executor, task.environment.timings.rpc_worker_ready_delay);
  // as_tuple keeps a timer error from throwing, so the readiness check always runs and one reply
  // is always sent.
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));

  // Also false when a stop removed the session meanwhile: its processes are gone.
  const bool up = sessions.all_children_running(session_id);
  std::string endpoint = up ? address + ":" + std::to_string(task.port) : std::string();
  task.outbound.push(NodeMessage::RpcWorkerReady{session_id, std::move(endpoint)});
}

}  // namespace velloc::node
