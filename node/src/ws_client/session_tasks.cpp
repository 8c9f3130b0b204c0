/*
 * Runs the periodic tasks of one registered session as abortable coroutines on worker threads: a
 * heartbeat, a coordinator latency probe, GPU telemetry, an optional benchmark and a model-list
 * refresh. They share the session's SessionTelemetry: the probe and the GPU loop write it, and the
 * heartbeat reads a snapshot each round. Every loop checks its AbortHandle after each await and
 * pushes only inside unless_aborted, so nothing is queued once an abort has been requested. A loop
 * ends on abort, on a refused push (closed queue) or on its own stopping condition. The returned
 * handles follow the order heartbeat, refresh, probe, gpu, then benchmark.
 */
#include "node/src/ws_client/session_tasks.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "node/src/backend/benchmark.h"
#include "node/src/backend/http_client.h"
#include "node/src/backend/spawn.h"
#include "node/src/distributed/registry.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"

namespace velloc::node {

namespace {

// Sleeps `d` on the task's executor. False when the sleep was cut short (the task's abort).
net::awaitable<bool> sleep_for(Duration d) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(d);
  // as_tuple turns cancellation into an error code instead of an exception, and any error code
  // reads as cut short.
  auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !ec;
}

// The completion of a session task that ended by an exception it was not aborted for.
auto log_task_failure(std::string_view task) {
  // The view is kept inside the completion, so each caller passes a string literal that outlives
  // the task.
  return [task](std::exception_ptr e) {
    log_escaped_exception(e, log::target::kWsClient, "session task ended by an exception", task);
  };
}

}  // namespace

// A period of 0 would make the loop spin, so it becomes 1 second; 15 stays 15.
Duration session_period(uint64_t seconds) { return http::saturating_seconds(seconds == 0 ? 1 : seconds); }

std::optional<std::string> coordinator_health_url(std::string_view coordinator_url) {
  if (coordinator_url.size() < 5) return std::nullopt;
  std::string_view scheme;
  std::string_view rest;
  if (coordinator_url.starts_with("ws://")) {
    scheme = "http://";
    rest = coordinator_url.substr(5);
  } else if (coordinator_url.starts_with("wss://")) {
    scheme = "https://";
    rest = coordinator_url.substr(6);
  } else {
    return std::nullopt;
  }
  const std::string_view host = rest.substr(0, rest.find('/'));
  std::string url;
  // 8 is the length of "/healthz".
  url.reserve(scheme.size() + host.size() + 8);
  url += scheme;
  url += host;
  url += "/healthz";
  return url;
}

NodeStatus make_node_status(uint32_t active_jobs, uint32_t max_concurrent_jobs,
                            const SessionTelemetry::Snapshot& telemetry) {
  NodeStatus status;
  status.active_jobs = active_jobs;
  status.max_concurrent_jobs = max_concurrent_jobs;
  // Without a sample, the GPU fields keep their defaults.
  if (telemetry.gpu) {
    status.gpu_utilization_pct = telemetry.gpu->utilization_pct;
    status.gpu_temperature_c = telemetry.gpu->temperature_c;
    status.gpu_power_w = telemetry.gpu->power_w;
    status.vram_used_mb = telemetry.gpu->memory_used_mb;
  }
  status.latency_ms = telemetry.latency_ms;
  return status;
}

net::awaitable<void> heartbeat_loop(Duration interval, std::shared_ptr<SessionTelemetry> telemetry,
                                    std::shared_ptr<RunningJobCounter> running, OutboundSender outbound,
                                    uint32_t max_concurrent_jobs, AbortHandle abort) {
  for (;;) {
    // The figures and the job count are read before the abort check and then sent as they were
    // read.
    const SessionTelemetry::Snapshot figures = telemetry->snapshot();
    const uint32_t active = running->load();
    bool pushed = false;
    // A push after the abort could reach the coordinator after the session was told to stop.
    const bool ran = abort.unless_aborted([&] {
      pushed = outbound.push(NodeMessage::Heartbeat{make_node_status(active, max_concurrent_jobs, figures)});
    });
    // Ends on abort and also when the queue is closed, which push reports as false.
    if (!ran || !pushed) co_return;
    // Checked again after a normal wake-up, since an abort may land just as the timer expires.
    if (!co_await sleep_for(interval) || abort.aborted()) co_return;
  }
}

net::awaitable<void> gpu_telemetry_loop(std::shared_ptr<SessionTelemetry> telemetry, GpuSampler sample,
                                        net::thread_pool* blocking, Duration interval, AbortHandle abort) {
  for (;;) {
    // The outer optional says whether the blocking task completed; the inner one whether the
    // sampler produced figures.
    std::optional<std::optional<GpuTelemetry>> done = co_await rt::run_blocking(*blocking, sample);
    if (abort.aborted()) co_return;
    // A sample that did not complete (failed or cancelled) counts as none.
    std::optional<GpuTelemetry> figures = done ? *done : std::nullopt;
    const bool have = figures.has_value();
    telemetry->set_gpu(std::move(figures));
    // Once no figures come back, the stored sample is cleared and sampling stops for the rest of
    // the session, so heartbeats carry no GPU fields from then on.
    if (!have) co_return;
    if (!co_await sleep_for(interval) || abort.aborted()) co_return;
  }
}

net::awaitable<void> coordinator_probe_loop(std::optional<std::string> health_url,
                                            std::shared_ptr<SessionTelemetry> telemetry, Timings timings,
                                            AbortHandle abort) {
  // Without a ws or wss coordinator URL there is nothing to probe, and the latency stays absent.
  if (!health_url) co_return;
  for (;;) {
    std::optional<float> latency;
    {
      http::Request request;
      request.method = http::Method::get;
      request.url = *health_url;
      request.connect_timeout = timings.coordinator_probe_connect_timeout;
      request.timeout = timings.coordinator_probe_request_timeout;
      // The system's automatic proxy configuration may take seconds to answer (a slow script
      // server): asked first, its answer is kept, and the figure is the coordinator's alone.
      co_await http::look_up_proxy(request.url);
      if (abort.aborted()) co_return;
      const auto t0 = std::chrono::steady_clock::now();
      Result<http::Response> response = co_await http::send(std::move(request));
      const auto t1 = std::chrono::steady_clock::now();
      if (abort.aborted()) co_return;
      // The figure covers the request up to the response head; the body stays unread and the
      // connection is dropped with the response at the end of this block.
      if (response && response->success()) {
        // Seconds times 1000 gives milliseconds: 0.042 s becomes 42.0.
        latency = std::chrono::duration<float>(t1 - t0).count() * 1000.0f;
      }
    }
    // A failed or non-success probe stores nullopt, which clears the previous latency.
    telemetry->set_latency_ms(latency);
    if (!co_await sleep_for(timings.coordinator_probe_interval) || abort.aborted()) co_return;
  }
}

net::awaitable<void> models_refresh_loop(std::vector<ModelInfo> last_sent, Duration interval,
                                         std::shared_ptr<const BackendClient> backend,
                                         const DistributedEndpoints& distributed, OutboundSender outbound,
                                         AbortHandle abort) {
  for (;;) {
    // The loop sleeps first because the registration list has only just been sent.
    if (!co_await sleep_for(interval) || abort.aborted()) co_return;
    Result<std::vector<ModelInfo>> listed = co_await backend->list_models();
    if (abort.aborted()) co_return;

    if (listed) {
      std::vector<ModelInfo> models = std::move(listed).value();
      // Live distributed endpoints are added after the backend's models, in that order, so the
      // comparison below depends on that order too.
      for (ModelInfo& m : list_distributed_endpoints(distributed)) models.push_back(std::move(m));
      if (models == last_sent) continue;
      // Copied before the move below so that the next round compares against what was sent.
      last_sent = models;
      bool pushed = false;
      const bool ran = abort.unless_aborted([&] { pushed = outbound.push(NodeMessage::ModelsUpdate{std::move(models)}); });
      if (!ran || !pushed) co_return;
      continue;
    }

    // While the backend is down, the coordinator keeps the last list it got, unless live
    // distributed models give it something better to route to.
    std::vector<ModelInfo> live = list_distributed_endpoints(distributed);
    const bool ran = abort.unless_aborted([&] {
      // Only a non-empty live list that differs from the last one sent is pushed, so the
      // coordinator keeps its last list otherwise.
      if (!live.empty() && live != last_sent) {
        last_sent = live;
        outbound.push(NodeMessage::ModelsUpdate{std::move(live)});
      }
      // Logged inside the abort guard, so an aborted task never logs a failure.
      VLOG_WARN(log::target::kWsClient, "model refresh failed",
                log::display("error", std::string_view(listed.error().plain())));
    });
    if (!ran) co_return;
  }
}

SessionTasks start_session_tasks(const SessionContext& session, std::vector<ModelInfo> registration_models) {
  rt::Runtime& runtime = *session.runtime;
  const NodeConfig& config = *session.config;

  AbortHandle heartbeat = spawn_abortable(
      runtime.worker_executor(),
      [&](AbortHandle h) {
        return heartbeat_loop(session_period(config.heartbeat_interval_secs), session.telemetry, session.running,
                              session.outbound, config.max_concurrent_jobs, std::move(h));
      },
      log_task_failure("heartbeat"));

  AbortHandle probe = spawn_abortable(
      runtime.worker_executor(),
      [&](AbortHandle h) {
        return coordinator_probe_loop(coordinator_health_url(config.coordinator_url), session.telemetry,
                                      session.timings, std::move(h));
      },
      log_task_failure("coordinator probe"));

  AbortHandle gpu = spawn_abortable(
      runtime.worker_executor(),
      [&](AbortHandle h) {
        return gpu_telemetry_loop(session.telemetry, [] { return query_gpu_telemetry(); }, &runtime.blocking_pool(),
                                  session.timings.gpu_telemetry_interval, std::move(h));
      },
      log_task_failure("gpu telemetry"));

  std::optional<AbortHandle> benchmark;
  if (config.benchmark_on_connect) {
    benchmark = spawn_abortable(
        runtime.worker_executor(),
        [&](AbortHandle h) {
          // Started only when benchmark_on_connect is set; it shares the running-job counter and
          // the session's sender.
          return run_benchmark(session.running, session.backend, session.outbound, session.timings, std::move(h));
        },
        log_task_failure("benchmark"));
  }

  AbortHandle refresh = spawn_abortable(
      runtime.worker_executor(),
      [&](AbortHandle h) {
        return models_refresh_loop(std::move(registration_models), session_period(config.models_refresh_secs),
                                   session.backend, session.distributed->endpoints, session.outbound, std::move(h));
      },
      log_task_failure("model refresh"));

  // This order, not the spawn order, is the order in which SessionTasks aborts them; the
  // benchmark, when present, is aborted last.
  std::vector<AbortHandle> handles{heartbeat, refresh, probe, gpu};
  if (benchmark) handles.push_back(*benchmark);
  return SessionTasks(std::move(handles));
}

}  // namespace velloc::node
