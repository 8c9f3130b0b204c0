/*
 * Tests the session's background tasks: heartbeat, GPU telemetry, coordinator probe, model refresh
 * and benchmark. Each task is spawned on a strand of the harness runtime with an abort handle. The
 * tests check what the task sends through the outbound queue or stores in the shared telemetry.
 * The tasks read the telemetry, the running counter and the sender from SessionContext, so a test
 * can change these while a task runs. spawn_task wraps each task so that its ending by itself sets
 * a flag, and an exception fails the test.
 */
#include "node/src/ws_client/session_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "node/src/backend/spawn.h"
#include "node/src/distributed/registry.h"
#include "node/tests/ws_client/dispatch_harness.h"
#include "node/tests/support/fake_backend.h"
#include "platform/find_program.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using test::client_for;
using test::LogCapture;
using test::SessionHarness;
using test::test_config;
using testing::FakeBackend;
using testing::Piece;
using testing::RecordedRequest;
using testing::Reply;

using Clock = std::chrono::steady_clock;

// A failed serialization is recorded by the EXPECT, and whatever text was written is still
// returned for the comparison.
std::string json_of(const NodeMessage& m) {
  std::string out;
  EXPECT_TRUE(serialize_node_message(m, out));
  return out;
}

// The flag is set only after the task has returned by itself.
net::awaitable<void> watch(net::awaitable<void> task, std::shared_ptr<std::atomic<bool>> done) {
  co_await std::move(task);
  done->store(true);
}

// Spawns `make(handle)` as a session task would be spawned, and notes when it ends by itself.
template <class Make>
AbortHandle spawn_task(SessionHarness& h, Make make, std::shared_ptr<std::atomic<bool>> done = nullptr) {
  // Callers that do not look at the end get a flag of their own.
  if (!done) done = std::make_shared<std::atomic<bool>>(false);
  return spawn_abortable(
      h.runtime().new_strand(), [&](AbortHandle a) { return watch(make(a), done); },
      [](std::exception_ptr) { ADD_FAILURE() << "session task ended by an exception"; });
}

bool nvidia_smi_present() { return platform::find_program("nvidia-smi").has_value(); }

TEST(SessionTasksTest, HealthUrl) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8090/node/ws", "http://127.0.0.1:8090/healthz"},
      {"ws://127.0.0.1:8090", "http://127.0.0.1:8090/healthz"},
      {"wss://127.0.0.1:8443/node/ws", "https://127.0.0.1:8443/healthz"},
      {"ws://", "http:///healthz"},
      {"ws:/", std::nullopt},
      {"wss:/", std::nullopt},
      {"wss://h/a/b", "https://h/healthz"},
      {"WS://127.0.0.1:8090/node/ws", std::nullopt},
      {"http://127.0.0.1:8090/", std::nullopt},
      {"ws", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(coordinator_health_url(c.input), c.expected);
  }
}

// Periods of 0 and 1 both become one second. UINT64_MAX becomes Duration::max instead of
// overflowing.
TEST(SessionTasksTest, ConfiguredPeriods) {
  EXPECT_EQ(session_period(0), std::chrono::seconds(1));
  EXPECT_EQ(session_period(1), std::chrono::seconds(1));
  EXPECT_EQ(session_period(60), std::chrono::seconds(60));
  EXPECT_EQ(session_period(UINT64_MAX), Duration::max());
}

// The first heartbeat is sent at once and carries the running count, the limit passed in (3), and
// each telemetry figure or null; available_ram_mb is null in every case. With a 10 s interval, a
// second heartbeat must not arrive within 50 ms.
TEST(SessionTasksTest, HeartbeatComesAtOnceWithTheStatus) {
  struct Case {
    const char* name;
    std::optional<GpuTelemetry> gpu;
    std::optional<float> latency;
    uint32_t running;
    std::string expected;
  };
  const Case cases[] = {
      {"before any figure", std::nullopt, std::nullopt, 0,
       R"({"type":"heartbeat","status":{"active_jobs":0,"max_concurrent_jobs":3,"gpu_utilization_pct":null,)"
       R"("gpu_temperature_c":null,"gpu_power_w":null,"vram_used_mb":null,"available_ram_mb":null,)"
       R"("latency_ms":null}})"},
      {"with every figure", GpuTelemetry{35.0f, 62.0f, 120.45f, 4096}, 12.5f, 2,
       R"({"type":"heartbeat","status":{"active_jobs":2,"max_concurrent_jobs":3,"gpu_utilization_pct":35.0,)"
       R"("gpu_temperature_c":62.0,"gpu_power_w":120.45,"vram_used_mb":4096,"available_ram_mb":null,)"
       R"("latency_ms":12.5}})"},
      {"latency alone", std::nullopt, 0.75f, 1,
       R"({"type":"heartbeat","status":{"active_jobs":1,"max_concurrent_jobs":3,"gpu_utilization_pct":null,)"
       R"("gpu_temperature_c":null,"gpu_power_w":null,"vram_used_mb":null,"available_ram_mb":null,)"
       R"("latency_ms":0.75}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
    h.session().telemetry->set_gpu(c.gpu);
    h.session().telemetry->set_latency_ms(c.latency);
    // The counter is raised by hand to stand for running jobs; the heartbeat reports it as
    // active_jobs.
    for (uint32_t i = 0; i < c.running; ++i) h.running().increment();
    const SessionContext& s = h.session();
    AbortHandle task = spawn_task(h, [&](AbortHandle a) {
      return heartbeat_loop(10s, s.telemetry, s.running, s.outbound, 3, std::move(a));
    });
    ASSERT_TRUE(h.drain_until([&] { return !h.received().empty(); }, 2s));
    EXPECT_EQ(json_of(h.received()[0]), c.expected);
    std::this_thread::sleep_for(50ms);
    h.drain();
    EXPECT_EQ(h.received().size(), 1u);  // the next one only after the interval
    task.abort();
  }
}

// With a 20 ms period, a latency and a count stored between beats appear in later beats. After the
// abort, no further heartbeats arrive.
TEST(SessionTasksTest, HeartbeatRepeatsUntilAborted) {
  SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
  const SessionContext& s = h.session();
  auto done = std::make_shared<std::atomic<bool>>(false);
  AbortHandle task = spawn_task(
      h, [&](AbortHandle a) { return heartbeat_loop(20ms, s.telemetry, s.running, s.outbound, 2, std::move(a)); }, done);
  ASSERT_TRUE(h.drain_until([&] { return h.received().size() >= 3; }, 5s));
  // Figures stored meanwhile show up in a later heartbeat.
  s.telemetry->set_latency_ms(4.0f);
  s.running->increment();
  ASSERT_TRUE(h.drain_until(
      [&] {
        const auto& last = std::get<NodeMessage::Heartbeat>(h.received().back()).status;
        return last.latency_ms == 4.0f && last.active_jobs == 1;
      },
      5s));

  task.abort();
  // This drain collects a beat queued before the abort took effect, so only beats after this point
  // count against the task.
  h.drain();
  const size_t after_abort = h.received().size();
  std::this_thread::sleep_for(100ms);
  h.drain();
  EXPECT_EQ(h.received().size(), after_abort);
}

// The loop samples every 5 ms on the blocking pool and stores each sample. The first empty sample,
// or a thrown exception, clears the stored figures and ends the loop. The preset {1,1,1,1} makes
// that clearing visible. In "the first empty sample ends it", the calls return g1, g2 and then
// nothing, which is three calls, so the fourth entry is never reached.
TEST(SessionTasksTest, GpuTelemetryLoop) {
  const GpuTelemetry g1{35.0f, 62.0f, 120.45f, 4096};
  const GpuTelemetry g2{90.0f, 70.0f, 300.0f, 8000};
  struct Case {
    const char* name;
    std::vector<std::optional<GpuTelemetry>> script;  // the last entry repeats
    bool throws;
    bool ends;
    size_t calls;  // when it ends: exactly; else: at least
    std::optional<GpuTelemetry> stored;
  };
  const Case cases[] = {
      {"no sample ends at once and clears", {std::nullopt}, false, true, 1, std::nullopt},
      {"samples keep the latest", {g1, g2}, false, false, 4, g2},
      {"the first empty sample ends it", {g1, g2, std::nullopt, g1}, false, true, 3, std::nullopt},
      {"a failing sampler counts as none", {g1}, true, true, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
    h.session().telemetry->set_gpu(GpuTelemetry{1, 1, 1, 1});
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    GpuSampler sampler = [calls, script = c.script, throws = c.throws]() -> std::optional<GpuTelemetry> {
      const size_t n = calls->fetch_add(1);
      if (throws) throw std::runtime_error("sampler failed");
      // The index is clamped, so calls past the end of the script keep returning its last entry.
      return script[std::min(n, script.size() - 1)];
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    const SessionContext& s = h.session();
    AbortHandle task = spawn_task(
        h,
        [&](AbortHandle a) {
          return gpu_telemetry_loop(s.telemetry, sampler, &h.runtime().blocking_pool(), 5ms, std::move(a));
        },
        done);
    if (c.ends) {
      ASSERT_TRUE(h.wait_until([&] { return done->load(); }, 5000ms));
      // The pause lets any extra sampler call show up before the exact count is checked.
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(calls->load(), c.calls);
      EXPECT_EQ(s.telemetry->snapshot().gpu, c.stored);
    } else {
      ASSERT_TRUE(h.wait_until([&] { return calls->load() >= c.calls; }, 5000ms));
      EXPECT_FALSE(done->load());
      EXPECT_EQ(s.telemetry->snapshot().gpu, c.stored);
    }
    task.abort();
  }
}

TEST(SessionTasksTest, GpuTelemetryWithoutNvidiaSmiIsNull) {
  // On a machine with the GPU tool installed, the real query would return samples, so the test is
  // skipped there.
  if (nvidia_smi_present()) GTEST_SKIP() << "nvidia-smi is installed here";
  SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
  h.session().telemetry->set_gpu(GpuTelemetry{1, 1, 1, 1});
  auto done = std::make_shared<std::atomic<bool>>(false);
  const SessionContext& s = h.session();
  AbortHandle task = spawn_task(
      h,
      [&](AbortHandle a) {
        return gpu_telemetry_loop(s.telemetry, [] { return query_gpu_telemetry(); }, &h.runtime().blocking_pool(), 5ms,
                                  std::move(a));
      },
      done);
  ASSERT_TRUE(h.wait_until([&] { return done->load(); }, 5000ms));
  EXPECT_FALSE(s.telemetry->snapshot().gpu);
}

// The probe sends a GET to the health URL every 20 ms. It stores a latency after 200 and 204
// answers and clears it after 500 and 404. Each step waits until the latency's presence matches
// the status that was set.
TEST(SessionTasksTest, LatencyProbeFollowsTheHealthPage) {
  FakeBackend coordinator;
  auto status = std::make_shared<std::atomic<unsigned>>(200);
  coordinator.set_handler([status](const RecordedRequest& r) {
    if (r.path != "/healthz") return Reply::text(404, "no route");
    return Reply::text(status->load(), "ok");
  });
  SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
  Timings timings;
  timings.coordinator_probe_interval = 20ms;
  timings.coordinator_probe_request_timeout = 2s;
  const SessionContext& s = h.session();
  const std::string url = coordinator.url("/healthz");
  AbortHandle task = spawn_task(
      h, [&](AbortHandle a) { return coordinator_probe_loop(url, s.telemetry, timings, std::move(a)); });

  auto latency = [&] { return s.telemetry->snapshot().latency_ms; };
  struct Step {
    unsigned status;
    bool present;
  };
  for (const Step step : {Step{200, true}, Step{500, false}, Step{204, true}, Step{404, false}, Step{200, true}}) {
    SCOPED_TRACE(step.status);
    status->store(step.status);
    ASSERT_TRUE(h.wait_until([&] { return latency().has_value() == step.present; }, 5000ms));
    if (step.present) {
      EXPECT_GT(*latency(), 0.0f);
    }
  }
  task.abort();
  const auto requests = coordinator.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/healthz");
}

// Without a URL the loop ends at once and leaves the stored latency as it was.
TEST(SessionTasksTest, LatencyProbeWithoutHealthUrlEndsAtOnce) {
  SessionHarness h(test_config(), client_for("http://127.0.0.1:9"));
  h.session().telemetry->set_latency_ms(1.0f);
  auto done = std::make_shared<std::atomic<bool>>(false);
  const SessionContext& s = h.session();
  AbortHandle task = spawn_task(
      h, [&](AbortHandle a) { return coordinator_probe_loop(std::nullopt, s.telemetry, Timings{}, std::move(a)); },
      done);
  ASSERT_TRUE(h.wait_until([&] { return done->load(); }, 5000ms));
  EXPECT_EQ(s.telemetry->snapshot().latency_ms, 1.0f);  // untouched
}

// A backend whose model list the test changes while the refresh runs.
class ScriptedModels {
 public:
  ScriptedModels() {
    // The server thread calls the handler while the test may be calling set(), so the reply is
    // copied under the mutex.
    backend_.set_handler([this](const RecordedRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
  }
  void set(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Waits until the refresh has asked twice more, so that a whole pass saw the current reply.
  bool passes() { return backend_.wait_for_requests(backend_.requests().size() + 3, 5000ms); }
  FakeBackend& backend() { return backend_; }

 private:
  std::mutex mutex_;  // guards reply_
  Reply reply_ = Reply::json(200, R"({"data":[{"id":"a"}]})");
  FakeBackend backend_;  // last: its server thread stops before reply_ goes
};

// The loop starts with {a} as already registered and sends a ModelsUpdate only when the list
// differs from the last one sent, including a change of order alone. A failed fetch sends nothing
// unless a distributed model is live; then the update holds that model alone. Once the backend
// answers again, the list is the local models followed by the distributed one. Each failed pass
// logs a warning, so the two failing steps give at least four warnings.
TEST(SessionTasksTest, ModelRefreshSendsOnlyChanges) {
  LogCapture log;
  ScriptedModels models;
  SessionHarness h(test_config(), client_for(models.backend().url()));
  const SessionContext& s = h.session();
  const ModelInfo a{"a", "lmstudio", true};
  const ModelInfo b{"b", "lmstudio", true};
  const ModelInfo dist{"refresh-test-model", "llamacpp-rpc", true};
  AbortHandle task = spawn_task(h, [&](AbortHandle x) {
    return models_refresh_loop({a}, 10ms, s.backend, h.registries().endpoints, s.outbound, std::move(x));
  });

  auto updates = [&] {
    h.drain();
    return h.received_of<NodeMessage::ModelsUpdate>();
  };
  using Models = std::vector<ModelInfo>;
  struct Step {
    const char* name;
    std::optional<std::string> body;  // the model list; nothing: the backend answers 500
    bool distributed;                 // a distributed model is live
    std::vector<Models> sent;         // every update sent so far
  };
  const Step steps[] = {
      {"same list as registered", R"({"data":[{"id":"a"}]})", false, {}},
      {"a new model", R"({"data":[{"id":"b"},{"id":"a"}]})", false, {{b, a}}},
      {"same models, new order", R"({"data":[{"id":"a"},{"id":"b"}]})", false, {{b, a}, {a, b}}},
      {"backend down", std::nullopt, false, {{b, a}, {a, b}}},
      {"backend down, distributed live", std::nullopt, true, {{b, a}, {a, b}, {dist}}},
      {"backend back", R"({"data":[{"id":"a"},{"id":"b"}]})", true, {{b, a}, {a, b}, {dist}, {a, b, dist}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The endpoint stays entered for every later step.
    if (step.distributed) h.registries().endpoints.enter(dist.id, "http://127.0.0.1:9");
    models.set(step.body ? Reply::json(200, *step.body) : Reply::text(500, "down"));
    // Two waits ensure that at least one whole refresh pass saw the new reply before the sent
    // updates are compared.
    ASSERT_TRUE(models.passes());
    ASSERT_TRUE(models.passes());
    std::vector<Models> sent;
    for (const auto& u : updates()) sent.push_back(u.models);
    EXPECT_EQ(sent, step.sent);
  }
  task.abort();

  const auto warnings = log.lines_with(" WARN velloc_node::ws_client: model refresh failed error=backend returned 500");
  EXPECT_GE(warnings.size(), 4u);
}

// With the benchmark off, four tasks start. The first heartbeat comes at once, and a configured
// period of 0 is taken as 1 s, so the next comes no sooner. coordinator_url points at the fake's
// port, so the probe's latency shows up in a later heartbeat. Destroying the list stops every
// task.
TEST(SessionTasksTest, StartedTasksRunUntilTheirListIsDropped) {
  FakeBackend coordinator;
  coordinator.route("GET", "/healthz", Reply::text(200, "ok"));
  NodeConfig config = test_config();
  config.heartbeat_interval_secs = 0;  // taken as 1 s
  config.coordinator_url = "ws://127.0.0.1:" + std::to_string(coordinator.port()) + "/node/ws";
  config.max_concurrent_jobs = 5;
  SessionHarness h(config, client_for("http://127.0.0.1:9"));

  const auto start = Clock::now();
  std::vector<Clock::time_point> arrivals;
  // Notes the heartbeats drained since its last look (drain_until looks right after each drain).
  size_t seen = 0;
  // Only messages received since the last call are examined, and each heartbeat's time is taken
  // when it is seen after a drain.
  auto heartbeats = [&] {
    for (; seen < h.received().size(); ++seen) {
      if (std::holds_alternative<NodeMessage::Heartbeat>(h.received()[seen])) arrivals.push_back(Clock::now());
    }
    return arrivals.size();
  };
  auto tasks = std::make_unique<SessionTasks>(start_session_tasks(h.session(), {}));
  EXPECT_EQ(tasks->size(), 4u);
  ASSERT_TRUE(h.drain_until([&] { return heartbeats() >= 1; }, 2000ms));
  EXPECT_LT(arrivals[0] - start, 900ms);  // at once, not after a period
  ASSERT_TRUE(h.drain_until([&] { return heartbeats() >= 2; }, 5000ms));
  EXPECT_GE(arrivals[1] - arrivals[0], 900ms);  // a period of 0 is no spin

  // The probe of the coordinator's health page has reached the heartbeat by now.
  ASSERT_TRUE(h.drain_until([&] { return heartbeats() >= 3; }, 5000ms));
  const NodeStatus& status = std::get<NodeMessage::Heartbeat>(h.received().back()).status;
  EXPECT_EQ(status.max_concurrent_jobs, 5u);
  EXPECT_TRUE(status.latency_ms.has_value());
  EXPECT_FALSE(status.available_ram_mb.has_value());
  if (!nvidia_smi_present()) {
    EXPECT_FALSE(status.gpu_utilization_pct.has_value());
    EXPECT_FALSE(status.vram_used_mb.has_value());
  }

  // Dropping the list ends the tasks; the 1.3 s pause is longer than a heartbeat period, so a
  // heartbeat still running would be caught.
  tasks.reset();
  h.drain();
  heartbeats();
  const size_t after_stop = arrivals.size();
  std::this_thread::sleep_for(1300ms);
  h.drain();
  EXPECT_EQ(heartbeats(), after_stop);
}

// benchmark_on_connect adds a fifth task. It waits the start delay, then waits up to idle_checks
// times idle_wait while jobs run, and runs once the node is idle or the checks are used up. The
// busy case therefore expects 20 + 10 × 40 = 420 ms at least. In the third case the job ends at
// 250 ms, so no POST comes earlier. The benchmark reports the first listed model, "chat".
TEST(SessionTasksTest, BenchmarkWaitsWhileJobsRun) {
  struct Case {
    const char* name;
    Duration idle_wait;
    uint32_t idle_checks;
    std::optional<std::chrono::milliseconds> job_ends;  // nothing: a job runs throughout
    uint32_t running;
    std::chrono::milliseconds not_before;
  };
  const Case cases[] = {
      {"idle node runs after the start delay", 10s, 10, std::nullopt, 0, 20ms},
      {"busy node runs after ten waits", 40ms, 10, std::nullopt, 1, 420ms},
      {"runs once the job has ended", 100ms, 1000, 250ms, 1, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.route("GET", "/v1/models", Reply::json(200, R"({"data":[{"id":"chat"}]})"));
    backend.route("POST", "/v1/chat/completions",
                  Reply::event_stream({Piece{"data: a\n\ndata: b\n\n", 0ms, nullptr}, Piece{"data: [DONE]\n\n", 0ms, nullptr}}));
    NodeConfig config = test_config();
    config.benchmark_on_connect = true;
    Timings timings;
    timings.benchmark_start_delay = 20ms;
    timings.benchmark_idle_wait = c.idle_wait;
    timings.benchmark_idle_checks = c.idle_checks;
    SessionHarness h(config, client_for(backend.url()), timings);
    for (uint32_t i = 0; i < c.running; ++i) h.running().increment();

    const auto start = Clock::now();
    SessionTasks tasks = start_session_tasks(h.session(), {});
    EXPECT_EQ(tasks.size(), 5u);
    auto posted = [&] {
      for (const auto& r : backend.requests()) {
        if (r.method == "POST") return true;
      }
      return false;
    };
    if (c.job_ends) {
      std::this_thread::sleep_for(*c.job_ends);
      // No benchmark request has been sent while the job still runs.
      EXPECT_FALSE(posted());
      h.running().decrement();
    }
    ASSERT_TRUE(h.wait_until(posted, 5000ms));
    EXPECT_GE(Clock::now() - start, c.not_before);
    ASSERT_TRUE(h.drain_until([&] { return !h.received_of<NodeMessage::Benchmark>().empty(); }, 5s));
    EXPECT_EQ(h.received_of<NodeMessage::Benchmark>()[0].model, "chat");
  }
}

}  // namespace
}  // namespace velloc::node
