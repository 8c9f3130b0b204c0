// The dispatcher: admission, cancellation and routing of inference jobs, and the hand-over of
// the distributed orders. Runs on the session loop and never waits.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/log.h"
#include "node/src/backend/inference_job.h"
#include "node/src/distributed/registry.h"
#include "node/src/ws_client/session_state.h"

namespace velloc::node {

namespace {

// Why a distributed order is refused while this build cannot run distributed inference.
constexpr std::string_view kDistributedDisabled = "distributed disabled in config";
constexpr std::string_view kDistributedNotBuilt = "distributed inference not built yet";

std::string_view distributed_refusal(const NodeConfig& config) {
  return config.allow_distributed ? kDistributedNotBuilt : kDistributedDisabled;
}

// An RPC worker that cannot be had is answered with an empty endpoint.
void refuse_rpc_worker(const OutboundSender& outbound, std::string session_id, std::string_view why) {
  VLOG_WARN(log::target::kDistributed, "cannot start rpc worker", log::display("session_id", std::string_view(session_id)),
            log::debug("why", why));
  outbound.push(NodeMessage::RpcWorkerReady{std::move(session_id), std::string()});
}

void refuse_distributed_serve(const OutboundSender& outbound, std::string session_id, std::string model_id,
                              std::string_view why) {
  VLOG_WARN(log::target::kDistributed, "distributed serve failed",
            log::display("session_id", std::string_view(session_id)), log::display("why", why));
  outbound.push(NodeMessage::DistributedReady{std::move(session_id), std::move(model_id), false, std::string(why), {}});
}

void admit(InferenceRequest request, const SessionContext& session) {
  const NodeConfig& config = *session.config;
  // Only this call raises the count, so a look and a later increment cannot let two jobs in
  // past the limit; a job ending in between only makes the look stricter than needed.
  if (session.running->load() >= config.max_concurrent_jobs) {
    VLOG_WARN(log::target::kWsClient, "rejecting job: at capacity", log::display("job_id", std::string_view(request.job_id)));
    session.outbound.push(NodeMessage::InferenceError{std::move(request.job_id), "node at capacity"});
    return;
  }
  session.running->increment();
  VLOG_INFO(log::target::kWsClient, "starting inference job", log::display("job_id", std::string_view(request.job_id)),
            log::display("model", std::string_view(request.model)), log::display("stream", request.stream));

  std::shared_ptr<const BackendClient> client = session.backend;
  if (std::optional<std::string> endpoint = lookup_distributed_endpoint(request.model)) {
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
  // The job gets a fresh strand of the worker pool, so it cannot run inside the JobMap lock
  // that start_inference_job holds while it enters the job.
  start_inference_job(std::move(job), session.runtime->worker_executor());
}

}  // namespace

void handle_coordinator_message(CoordinatorMessage message, const SessionContext& session) {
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
          refuse_rpc_worker(session.outbound, std::move(m.session_id), distributed_refusal(*session.config));
        } else if constexpr (std::is_same_v<T, StartDistributedServe>) {
          refuse_distributed_serve(session.outbound, std::move(m.session_id), std::move(m.model_id),
                                   distributed_refusal(*session.config));
        } else if constexpr (std::is_same_v<T, StopDistributed>) {
          stop_distributed_session(m.session_id);
        } else {
          static_assert(!sizeof(T*), "unhandled coordinator message");
        }
      },
      std::move(message));
}

}  // namespace velloc::node
