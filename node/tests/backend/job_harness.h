// A stand-in for the session around inference jobs: a runtime, one outbound queue drained by
// the test thread, the job map and counter, and the admission / cancellation steps as the
// dispatcher performs them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "node/src/backend/inference_job.h"
#include "platform/runtime.h"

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

class JobHarness {
 public:
  explicit JobHarness(unsigned workers = 4, OutboundLimits limits = {}) : runtime_(workers, 1) {
    auto [sender, queue] = new_outbound_queue(runtime_.worker_executor(), limits);
    sender_ = std::move(sender);
    queue_.emplace(std::move(queue));
  }
  ~JobHarness() {
    queue_.reset();  // close before the pools stop, so late pushes are dropped
    runtime_.shutdown();
  }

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
    j.outbound = sender_;
    j.jobs = jobs_;
    j.running = running_;
    j.stream = stream;
    return j;
  }

  // Admission as the dispatcher does it: count, then start and record under the map's lock.
  AbortHandle admit(InferenceJob job) {
    running_->increment();
    return start_inference_job(std::move(job), runtime_.worker_executor());
  }
  // Cancellation as the dispatcher does it.
  size_t cancel(const std::string& id) { return jobs_->cancel(id, *running_); }

  // A message of our own into the same queue, ordered with the jobs' pushes.
  void push_marker(NodeMessage m) { sender_.push(std::move(m)); }

  // Drains the queue into received() until `pred` holds; false after `timeout`.
  bool drain_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // Look first, drain after: what was pushed before the condition came true is then in.
      const bool met = pred();
      while (auto m = queue_->try_pop()) received_.push_back(std::move(*m));
      if (met) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Until `id` has sent its final message.
  bool wait_final(const std::string& id, std::chrono::milliseconds timeout = 10s) {
    return drain_until([&] { return final_of(id) != nullptr; }, timeout);
  }
  // Until every job has settled its bookkeeping.
  bool wait_settled(std::chrono::milliseconds timeout = 10s) {
    return drain_until([&] { return running_->load() == 0 && jobs_->size() == 0; }, timeout);
  }

  std::vector<NodeMessage> messages_of(const std::string& id) const {
    std::vector<NodeMessage> out;
    for (const auto& m : received_) {
      if (const std::string* j = job_id_of(m); j && *j == id) out.push_back(m);
    }
    return out;
  }
  const NodeMessage* final_of(const std::string& id) const {
    for (const auto& m : received_) {
      if (const std::string* j = job_id_of(m); j && *j == id && is_final(m)) return &m;
    }
    return nullptr;
  }

  std::vector<NodeMessage>& received() { return received_; }
  // Bytes pushed and not yet drained.
  size_t queued_bytes() const { return queue_->queued_bytes(); }
  JobMap& jobs() { return *jobs_; }
  RunningJobCounter& running() { return *running_; }
  std::shared_ptr<RunningJobCounter> running_ptr() { return running_; }
  OutboundSender sender() { return sender_; }
  rt::Runtime& runtime() { return runtime_; }

 private:
  rt::Runtime runtime_;
  OutboundSender sender_;
  std::optional<OutboundQueue> queue_;
  std::vector<NodeMessage> received_;
  std::shared_ptr<JobMap> jobs_ = std::make_shared<JobMap>();
  std::shared_ptr<RunningJobCounter> running_ = std::make_shared<RunningJobCounter>();
};

}  // namespace velloc::node::test
