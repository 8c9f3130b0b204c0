// The state of one registered coordinator session, shared by the session loop, the dispatcher
// and the session tasks, and the two entry points the session loop calls: the dispatcher for
// each parsed frame, and the start of the periodic session tasks.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "node/src/backend/abort.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/job_map.h"
#include "node/src/backend/timings.h"
#include "node/src/config/config.h"
#include "node/src/hardware/gpu_telemetry.h"
#include "node/src/ws_client/protocol/coordinator_message.h"
#include "node/src/ws_client/protocol/node_message.h"
#include "node/src/ws_client/protocol/outbound_queue.h"
#include "platform/runtime.h"

namespace velloc::node {

struct DistributedRegistries;

// The latest GPU sample and coordinator latency of one session: written by the GPU telemetry
// loop and the latency probe, read by the heartbeat. Thread-safe; the lock is held only for a
// copy or a single store, never across a wait.
class SessionTelemetry {
 public:
  struct Snapshot {
    std::optional<GpuTelemetry> gpu;
    std::optional<float> latency_ms;
  };

  // Both fields from one consistent state.
  Snapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return Snapshot{gpu_, latency_ms_};
  }
  // Stores the sample; nullopt clears it.
  void set_gpu(std::optional<GpuTelemetry> gpu) {
    std::lock_guard lock(mutex_);
    gpu_ = std::move(gpu);
  }
  // Stores the latency in milliseconds; nullopt clears it.
  void set_latency_ms(std::optional<float> latency_ms) {
    std::lock_guard lock(mutex_);
    latency_ms_ = latency_ms;
  }

 private:
  mutable std::mutex mutex_;  // guards gpu_ and latency_ms_
  std::optional<GpuTelemetry> gpu_;
  std::optional<float> latency_ms_;
};

// What one registered session holds, created by the connection after a successful
// registration, all new for every session. Lives on the session loop (main thread) until the
// session ends; everything a task or job keeps beyond a call is copied out of it (the
// shared_ptrs, a sender copy).
struct SessionContext {
  std::shared_ptr<const NodeConfig> config;      // the run's configuration, read only
  Timings timings;                               // fixed times (tests shorten them)
  rt::Runtime* runtime = nullptr;                // worker threads for tasks; the blocking pool
  DistributedRegistries* distributed = nullptr;  // the process's registries, lent by the runner
  std::shared_ptr<const BackendClient> backend;  // the run's default backend client
  OutboundSender outbound;                       // the session's own sender; copy it for tasks
  std::shared_ptr<RunningJobCounter> running;    // starts at 0
  std::shared_ptr<JobMap> jobs;                  // starts empty
  std::shared_ptr<SessionTelemetry> telemetry;   // starts with both figures absent
};

// The abort handles of one session's periodic tasks, in the order heartbeat, model refresh,
// latency probe, GPU telemetry, then the benchmark when it was started. Destroying it
// (abort_session_tasks) requests the abort of every task in that order; tasks already ended
// are unaffected. Nobody waits for the tasks. Move-only; a moved-from value aborts nothing.
class SessionTasks {
 public:
  SessionTasks() = default;
  explicit SessionTasks(std::vector<AbortHandle> handles) : handles_(std::move(handles)) {}
  SessionTasks(SessionTasks&& other) noexcept : handles_(std::exchange(other.handles_, {})) {}
  SessionTasks& operator=(SessionTasks&& other) noexcept {
    if (this != &other) {
      abort_all();
      handles_ = std::exchange(other.handles_, {});
    }
    return *this;
  }
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;
  ~SessionTasks() { abort_all(); }

  const std::vector<AbortHandle>& handles() const { return handles_; }
  size_t size() const { return handles_.size(); }

 private:
  void abort_all() noexcept {
    for (const AbortHandle& handle : handles_) handle.abort();
    handles_.clear();
  }

  std::vector<AbortHandle> handles_;
};

// The dispatcher: acts on one coordinator message that arrived after registration. Awaited by
// the session loop, one message at a time; the loop waits for it before it reads the next
// frame or sends the next queued message. Completes at once except for StopDistributed,
// whose process kills and waits run on the blocking pool of `session.runtime` while this
// waits. Never fails; every failure is handled and logged inside. Starts jobs and distributed
// tasks on worker threads of `session.runtime`; routes jobs through the endpoints of
// `session.distributed` and hands those registries to the distributed tasks. `session` must
// outlive the call, and nothing of it is kept beyond it except copies of its shared_ptrs,
// sender and pointers. Implemented in dispatcher.cpp.
net::awaitable<void> handle_coordinator_message(CoordinatorMessage message, const SessionContext& session);

// Starts the session's periodic tasks on worker threads of `session.runtime`, in the order
// heartbeat_loop, coordinator_probe_loop (health URL from session.config->coordinator_url),
// gpu_telemetry_loop, run_benchmark (only when session.config->benchmark_on_connect) and
// models_refresh_loop (`registration_models` becomes its last list sent; the live models of
// `session.distributed` are added to every listing), each with its own
// copies of the shared state. A configured heartbeat or refresh period of 0 is taken as 1 s.
// Returns their abort handles in the SessionTasks order. Call it on the session loop right
// after registration. Implemented in session_tasks.cpp.
SessionTasks start_session_tasks(const SessionContext& session,
                                 std::vector<ModelInfo> registration_models);

}  // namespace velloc::node
