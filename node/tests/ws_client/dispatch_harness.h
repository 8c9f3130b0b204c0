// A stand-in for one registered session around the dispatcher and the session tasks: a
// runtime, distributed registries of its own, the session state, an outbound queue drained by
// the test thread, and captured log lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "node/src/distributed/registry.h"
#include "node/src/ws_client/session_state.h"
#include "node/tests/support/log_capture.h"
#include "platform/runtime.h"

namespace velloc::node::test {

using namespace std::chrono_literals;
using ::velloc::testing::LogCapture;

// A NodeConfig for tests: no probe (the coordinator URL is no WebSocket URL), no benchmark,
// periods long enough that nothing periodic runs unless a test asks for it.
inline NodeConfig test_config() {
  NodeConfig c;
  c.coordinator_url = "test://no-coordinator";
  c.max_concurrent_jobs = 2;
  c.job_idle_timeout_secs = 10;
  c.job_total_timeout_secs = 20;
  c.heartbeat_interval_secs = 3600;
  c.models_refresh_secs = 3600;
  c.benchmark_on_connect = false;
  return c;
}

class SessionHarness {
 public:
  SessionHarness(NodeConfig config, std::shared_ptr<const BackendClient> backend, Timings timings = {})
      : runtime_(4, 2) {
    auto [sender, queue] = new_outbound_queue(runtime_.worker_executor());
    session_.config = std::make_shared<const NodeConfig>(std::move(config));
    session_.timings = timings;
    session_.runtime = &runtime_;
    session_.distributed = &registries_;
    session_.backend = std::move(backend);
    session_.outbound = std::move(sender);
    session_.running = std::make_shared<RunningJobCounter>();
    session_.jobs = std::make_shared<JobMap>();
    session_.telemetry = std::make_shared<SessionTelemetry>();
    queue_.emplace(std::move(queue));
  }
  ~SessionHarness() {
    queue_.reset();  // close first, so that whatever runs on is dropped
    runtime_.shutdown();
  }
  SessionHarness(const SessionHarness&) = delete;
  SessionHarness& operator=(const SessionHarness&) = delete;

  // Runs the dispatcher to its end, as the session loop awaits it. The loop outlives the
  // blocking pool: a blocking call's channel may be released there after the await ended.
  void dispatch(CoordinatorMessage m) {
    dispatch_io_.restart();
    net::co_spawn(dispatch_io_, handle_coordinator_message(std::move(m), session_), net::detached);
    dispatch_io_.run();
  }

  // Takes what is queued now into received().
  void drain() {
    while (auto m = queue_->try_pop()) received_.push_back(std::move(*m));
  }
  // Drains until `pred` holds; false after `timeout`.
  bool drain_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      drain();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Until every job has settled its bookkeeping.
  bool wait_settled(std::chrono::milliseconds timeout = 10s) {
    return drain_until([&] { return session_.running->load() == 0 && session_.jobs->size() == 0; }, timeout);
  }

  template <class T>
  std::vector<T> received_of() const {
    std::vector<T> out;
    for (const NodeMessage& m : received_) {
      if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

  std::vector<NodeMessage>& received() { return received_; }
  SessionContext& session() { return session_; }
  RunningJobCounter& running() { return *session_.running; }
  JobMap& jobs() { return *session_.jobs; }
  rt::Runtime& runtime() { return runtime_; }
  DistributedRegistries& registries() { return registries_; }

 private:
  net::io_context dispatch_io_;  // destroyed after runtime_ has been shut down
  DistributedRegistries registries_;  // outlives the runtime: its tasks use it
  rt::Runtime runtime_;
  SessionContext session_;
  std::optional<OutboundQueue> queue_;
  std::vector<NodeMessage> received_;
};

}  // namespace velloc::node::test
