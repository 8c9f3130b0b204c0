#include "node/src/backend/inference_job.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/log.h"
#include "node/src/backend/spawn.h"

namespace velloc::node {

net::awaitable<void> run_inference_job(InferenceJob job, AbortHandle abort, JobMap::Token token) {
  const auto start = std::chrono::steady_clock::now();
  if (abort.aborted()) co_return;

  Status outcome;
  try {
    outcome = co_await job.client->relay_inference(job.job_id, std::move(job.request_json), std::move(job.endpoint),
                                                   job.stream, job.idle_timeout, job.total_timeout, job.outbound,
                                                   abort);
  } catch (const std::exception& e) {
    // After an abort Asio throws operation_aborted at the next co_await; that is the normal end.
    if (abort.aborted()) co_return;
    outcome = Error(e.what()).context("relaying job");
  }
  if (abort.aborted()) co_return;

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto elapsed_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The slot is free before the final message is queued: a coordinator that sends the next job
  // as soon as it reads this one's end must not find the node at capacity. The entry stays
  // until the message is in, so a cancellation before it still stops it.
  if (job.jobs->release(job.job_id, token)) job.running->decrement();
  const bool reported = abort.unless_aborted([&] {
    if (outcome) {
      VLOG_INFO(log::target::kWsClient, "job complete", log::display("job_id", std::string_view(job.job_id)),
                log::display("elapsed_ms", elapsed_ms));
      job.outbound.push(NodeMessage::InferenceDone{job.job_id});
    } else {
      VLOG_WARN(log::target::kWsClient, "job failed", log::display("job_id", std::string_view(job.job_id)),
                log::display("error", std::string_view(outcome.error().plain())));
      job.outbound.push(NodeMessage::InferenceError{job.job_id, outcome.error().one_line()});
    }
  });
  if (!reported) co_return;

  // Uncounted already (release), or by the cancellation that took the entry.
  job.jobs->remove(job.job_id, token);
}

AbortHandle start_inference_job(InferenceJob job, rt::WorkerExecutor workers) {
  AbortHandle handle(workers.context());
  const std::shared_ptr<JobMap> jobs = job.jobs;
  const std::string job_id = job.job_id;
  jobs->insert(job_id, handle, [&](JobMap::Token token) {
    // The completion handler holds the abort state until the task's last frame is gone.
    spawn_later(workers, run_inference_job(std::move(job), handle, token),
                net::bind_cancellation_slot(handle.slot(), [handle](std::exception_ptr e) {
                    if (!e || handle.aborted()) return;
                    log_escaped_exception(e, log::target::kWsClient, "job task ended by an exception");
                  }));
  });
  return handle;
}

}  // namespace velloc::node
