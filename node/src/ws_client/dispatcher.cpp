// The dispatcher: admission, cancellation and routing of inference jobs, and the hand-over of
// the distributed orders. Runs on the session loop; waits only for a distributed stop.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.h"
#include "node/src/backend/inference_job.h"
#include "node/src/distributed/distributed_serve.h"
#include "node/src/distributed/registry.h"
#include "node/src/distributed/rpc_worker.h"
#include "node/src/ws_client/dispatcher.h"
#include "node/src/ws_client/session_state.h"

namespace velloc::node {

namespace {

// The distributed tasks run on the session's runtime with its times, and record into the
// process's registries.
DistributedEnvironment distributed_environment(const SessionContext& session) {
  DistributedEnvironment environment;
  environment.timings = session.timings;
  environment.runtime = session.runtime;
  environment.registries = session.distributed;
  return environment;
}

void admit(InferenceRequest request, const SessionContext& session) {
  const NodeConfig& config = *session.config;
  if (session.running->load() >= config.max_concurrent_jobs) {
    VLOG_WARN(log::target::kWsClient, "rejecting job: at capacity", log::display("job_id", std::string_view(request.job_id)));
    session.outbound.push(NodeMessage::InferenceError{std::move(request.job_id), "node at capacity"});
    return;
  }
  VLOG_INFO(log::target::kWsClient, "starting inference job", log::display("job_id", std::string_view(request.job_id)),
            log::display("model", std::string_view(request.model)), log::display("stream", request.stream));

  std::shared_ptr<const BackendClient> client = session.backend;
  if (std::optional<std::string> endpoint = lookup_distributed_endpoint(session.distributed->endpoints, request.model)) {
    auto routed = BackendClient::create(*endpoint, kDistributedBackendKind, session.timings);
    if (routed) client = std::move(routed).value();
  }

  InferenceJob job;
  job.job_id = std::move(request.job_id);
  job.request_json = std::move(request.request_json);
  job.endpoint = std::move(request.endpoint);
  job.idle_timeout = http::saturating_seconds(config.job_idle_timeout_secs);
  job.total_timeout = http::saturating_seconds(config.job_total_timeout_secs);
  job.client = std::move(client);
  job.outbound = session.outbound;
  job.jobs = session.jobs;
  job.running = session.running;
  job.stream = request.stream;
  admit_inference_job(std::move(job), *session.runtime);
}

}  // namespace

AbortHandle admit_inference_job(InferenceJob job, rt::Runtime& runtime) {
  job.running->increment();
  // The job gets the next worker thread; start_inference_job posts its start there, so it
  // cannot run inside the JobMap lock held while the job is entered.
  return start_inference_job(std::move(job), runtime.worker_executor());
}

net::awaitable<void> handle_coordinator_message(CoordinatorMessage message, const SessionContext& session) {
  // The stop waits for the session's processes to end: on the blocking pool, so that the loop
  // waits for it without holding its thread.
  if (const auto* stop = std::get_if<StopDistributed>(&message)) {
    co_await async_stop_distributed_session(stop->session_id, *session.runtime, *session.distributed);
    co_return;
  }
  std::visit(
      [&](auto&& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Challenge> || std::is_same_v<T, Registered> ||
                      std::is_same_v<T, RegistrationRejected>) {
          VLOG_WARN(log::target::kWsClient, "unexpected handshake message after registration");
        } else if constexpr (std::is_same_v<T, InferenceRequest>) {
          admit(std::move(m), session);
        } else if constexpr (std::is_same_v<T, CancelJob>) {
          // Every entry under the id: a repeated job id has one entry per running job.
          session.jobs->cancel(m.job_id, *session.running);
        } else if constexpr (std::is_same_v<T, StartRpcWorker>) {
          handle_start_rpc_worker(*session.config, session.outbound, m.session_id, m.port, distributed_environment(session));
        } else if constexpr (std::is_same_v<T, StartDistributedServe>) {
          handle_start_distributed_serve(*session.config, session.outbound, m.session_id, m.model_path, m.model_id,
                                         std::move(m.rpc_endpoints), m.port, std::move(m.extra_args),
                                         distributed_environment(session));
        } else if constexpr (std::is_same_v<T, StopDistributed>) {
          // Awaited above.
        } else {
          static_assert(!sizeof(T*), "unhandled coordinator message");
        }
      },
      std::move(message));
}

}  // namespace velloc::node
