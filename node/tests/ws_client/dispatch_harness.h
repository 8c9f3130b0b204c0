// A stand-in for one registered session around the dispatcher and the session tasks: the test
// environment (a runtime, an outbound queue drained by the test thread), distributed registries
// of its own, and the session state.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "node/src/backend/backend_client.h"
#include "node/src/distributed/registry.h"
#include "node/src/ws_client/session_state.h"
#include "node/tests/support/log_capture.h"
#include "node/tests/support/test_env.h"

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

// A client of an LM Studio backend at `url`, with the production timings.
inline std::shared_ptr<const BackendClient> client_for(const std::string& url) {
  return *BackendClient::create(url, "lmstudio");
}

class SessionHarness : public ::velloc::testing::TestEnv {
 public:
  SessionHarness(NodeConfig config, std::shared_ptr<const BackendClient> backend, Timings timings = {})
      : TestEnv(4, 2) {
    session_.config = std::make_shared<const NodeConfig>(std::move(config));
    session_.timings = timings;
    session_.runtime = &runtime();
    session_.distributed = &registries_;
    session_.backend = std::move(backend);
    session_.outbound = sender();
    session_.running = std::make_shared<RunningJobCounter>();
    session_.jobs = std::make_shared<JobMap>();
    session_.telemetry = std::make_shared<SessionTelemetry>();
  }
  // The dispatch loop outlives the runtime's pools: a blocking call's channel may be released
  // there after the await ended; the registries outlive the runtime: its tasks use them.
  ~SessionHarness() { shutdown(); }

  // Runs the dispatcher to its end, as the session loop awaits it.
  void dispatch(CoordinatorMessage m) {
    dispatch_io_.restart();
    net::co_spawn(dispatch_io_, handle_coordinator_message(std::move(m), session_), net::detached);
    dispatch_io_.run();
  }

  // Until every job has settled its bookkeeping.
  bool wait_settled(std::chrono::milliseconds timeout = 10s) {
    return wait_until([&] { return session_.running->load() == 0 && session_.jobs->size() == 0; }, timeout);
  }

  SessionContext& session() { return session_; }
  RunningJobCounter& running() { return *session_.running; }
  JobMap& jobs() { return *session_.jobs; }
  DistributedRegistries& registries() { return registries_; }

 private:
  net::io_context dispatch_io_;
  DistributedRegistries registries_;
  SessionContext session_;
};

}  // namespace velloc::node::test
