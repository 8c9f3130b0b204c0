// One inference job as a task: relays the coordinator's request to the backend, streams the
// answer back, settles its JobMap entry and the running-job count, and ends with
// inference_done or inference_error.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "node/src/backend/abort.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/job_map.h"
#include "node/src/backend/timings.h"
#include "node/src/ws_client/protocol/outbound_queue.h"
#include "platform/runtime.h"

namespace velloc::node {

// What one job task is given (built by the dispatcher).
struct InferenceJob {
  std::string job_id;
  std::string request_json;            // the exact backend request body, never parsed here
  std::optional<std::string> endpoint;  // only "embeddings" changes anything
  Duration idle_timeout{};              // longest wait for the next bytes of a streamed answer
  Duration total_timeout{};             // the POST's whole exchange
  std::shared_ptr<const BackendClient> client;
  OutboundSender outbound;
  std::shared_ptr<JobMap> jobs;
  std::shared_ptr<RunningJobCounter> running;
  bool stream = false;
};

// The job task's body. `abort` is the handle entered in job.jobs under `token`.
//
// Relays through job.client->relay_inference; then INFO "job complete" (job_id, elapsed_ms)
// and inference_done, or WARN "job failed" (job_id, error = plain text) and inference_error
// with the error's one-line form; then removes its own entry (job_id, token) from job.jobs and,
// when that entry was still there, decrements job.running after the lock is released.
// Once aborted (a CancelJob) it sends nothing more and touches neither map nor counter:
// whoever aborted it has removed and uncounted it.
net::awaitable<void> run_inference_job(InferenceJob job, AbortHandle abort, JobMap::Token token);

// Admission's start-and-record step: under the JobMap lock, enters a fresh abort handle for
// the job and spawns run_inference_job onto `workers` (a worker thread's executor, where the
// job then stays) through its queue, so the task never runs inline here, whatever executor the
// caller is on. The caller has already counted the job in
// job.running. Returns the job's abort handle (already in the map). Never fails; thread-safe.
AbortHandle start_inference_job(InferenceJob job, rt::WorkerExecutor workers);

}  // namespace velloc::node
