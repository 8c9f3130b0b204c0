// A stand-in for the session around inference jobs: the test environment (a runtime, one
// outbound queue drained by the test thread), the job map and counter, and the dispatcher's
// admission and cancellation steps.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/src/backend/inference_job.h"
#include "node/src/ws_client/dispatcher.h"
#include "node/tests/support/test_env.h"

namespace velloc::node::test {

using namespace std::chrono_literals;

inline const std::string* job_id_of(const NodeMessage& m) {
  if (auto* c = std::get_if<NodeMessage::InferenceChunk>(&m)) return &c->job_id;
  if (auto* d = std::get_if<NodeMessage::InferenceDone>(&m)) return &d->job_id;
  if (auto* e = std::get_if<NodeMessage::InferenceError>(&m)) return &e->job_id;
  return nullptr;
}

inline bool is_final(const NodeMessage& m) {
  return std::holds_alternative<NodeMessage::InferenceDone>(m) || std::holds_alternative<NodeMessage::InferenceError>(m);
}

class JobHarness : public ::velloc::testing::TestEnv {
 public:
  explicit JobHarness(unsigned workers = 4, OutboundLimits limits = {}) : TestEnv(workers, 1, limits) {}

  InferenceJob job(std::string id, std::shared_ptr<const BackendClient> client, bool stream,
                   Duration idle = std::chrono::seconds(5), Duration total = std::chrono::seconds(10),
                   std::optional<std::string> endpoint = std::nullopt, std::string request = R"({"model":"m"})") {
    InferenceJob j;
    j.job_id = std::move(id);
    j.request_json = std::move(request);
    j.endpoint = std::move(endpoint);
    j.idle_timeout = idle;
    j.total_timeout = total;
    j.client = std::move(client);
    j.outbound = sender();
    j.jobs = jobs_;
    j.running = running_;
    j.stream = stream;
    return j;
  }

  // The dispatcher's own admission and cancellation steps.
  AbortHandle admit(InferenceJob job) { return admit_inference_job(std::move(job), runtime()); }
  size_t cancel(const std::string& id) { return jobs_->cancel(id, *running_); }

  // A message of our own into the same queue, ordered with the jobs' pushes.
  void push_marker(NodeMessage m) { sender().push(std::move(m)); }

  // Until `id` has sent its final message.
  bool wait_final(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    return drain_until([&] { return final_of(id) != nullptr; }, timeout);
  }
  // Until every job has settled its bookkeeping.
  bool wait_settled(std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return running_->load() == 0 && jobs_->size() == 0; }, timeout);
  }

  std::vector<NodeMessage> messages_of(const std::string& id) const {
    std::vector<NodeMessage> out;
    for (const auto& m : received()) {
      if (const std::string* j = job_id_of(m); j && *j == id) out.push_back(m);
    }
    return out;
  }
  const NodeMessage* final_of(const std::string& id) const {
    for (const auto& m : received()) {
      if (const std::string* j = job_id_of(m); j && *j == id && is_final(m)) return &m;
    }
    return nullptr;
  }

  JobMap& jobs() { return *jobs_; }
  RunningJobCounter& running() { return *running_; }
  std::shared_ptr<RunningJobCounter> running_ptr() { return running_; }

 private:
  std::shared_ptr<JobMap> jobs_ = std::make_shared<JobMap>();
  std::shared_ptr<RunningJobCounter> running_ = std::make_shared<RunningJobCounter>();
};

}  // namespace velloc::node::test
