#include "node/src/backend/benchmark.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "node/src/backend/spawn.h"
#include "node/tests/backend/job_harness.h"
#include "node/tests/support/fake_backend.h"
#include "node/tests/support/log_capture.h"
#include "node/tests/support/run_async.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using test::JobHarness;
using testing::FakeBackend;
using testing::has_line;
using testing::LogCapture;
using testing::Piece;
using testing::piece;
using testing::Reply;

const char* kModels = R"({"data":[{"id":"text-Embedding-small"},{"id":"Chat-Model-7B"}]})";

Timings scaled() {
  Timings t;
  t.backend_connect_timeout = 2s;
  t.list_models_timeout = 2s;
  t.benchmark_start_delay = 60ms;
  t.benchmark_idle_wait = 25ms;
  t.benchmark_idle_checks = 10;
  t.benchmark_request_timeout = 2s;
  t.benchmark_chunk_timeout = 500ms;
  return t;
}

TEST(BenchmarkTest, PickModel) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> expected;
  } cases[] = {
      {"embedding first", {"text-Embedding-small", "Chat-Model-7B"}, "Chat-Model-7B"},
      {"any case of embed", {"EMBED", "xembedx", "Embed-2", "llama"}, "llama"},
      {"empty id qualifies", {"", "b"}, ""},
      {"non-ASCII letters are not folded", {"\xC3\x89mbed", "x"}, "\xC3\x89mbed"},
      {"only embeddings", {"nomic-embed-text", "E5-EMBED"}, std::nullopt},
      {"empty list", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ModelInfo> models;
    for (const auto& id : c.ids) models.push_back(ModelInfo{id, "lmstudio", true});
    EXPECT_EQ(pick_benchmark_model(models), c.expected);
  }
}

TEST(BenchmarkTest, Figures) {
  struct Case {
    const char* name;
    Duration to_first, streaming;
    uint32_t tokens;
    float rate;
    uint32_t ttft_ms;
  } cases[] = {
      {"eleven tokens over 2 s", 1500us, 2s, 11, 5.0f, 1},
      {"one token counts as one", 999999us, 4s, 1, 0.25f, 999},
      {"streaming floor of 1 ms", 250ms, 0ns, 1, 1000.0f, 250},
      {"below the floor", 0ns, 10us, 3, 2000.0f, 0},
      {"fraction of a millisecond dropped", 12ms + 999us, 500ms, 2, 2.0f, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = benchmark_figures("m", c.to_first, c.streaming, c.tokens);
    EXPECT_EQ(b.model, "m");
    EXPECT_FLOAT_EQ(b.tokens_per_sec, c.rate);
    EXPECT_EQ(b.ttft_ms, c.ttft_ms);
  }
}

struct TaskRun {
  std::vector<NodeMessage> messages;
  std::vector<std::string> log;
};

// Runs the whole task against `backend` with scaled times; returns what it sent and logged.
TaskRun run_task(FakeBackend& backend, std::shared_ptr<RunningJobCounter> running, Timings t = scaled(),
             std::chrono::milliseconds abort_after = 0ms) {
  LogCapture capture;
  JobHarness h;
  auto client = *BackendClient::create(backend.url(), "lmstudio", t);
  auto done = std::make_shared<std::atomic<bool>>(false);
  AbortHandle handle = spawn_abortable(
      h.runtime().new_strand(),
      [&](AbortHandle abort) -> net::awaitable<void> {
        return [](auto running, auto client, auto out, Timings t, AbortHandle abort,
                  std::shared_ptr<std::atomic<bool>> done) -> net::awaitable<void> {
          co_await run_benchmark(running, client, out, t, abort);
          done->store(true);
        }(running, client, h.sender(), t, abort, done);
      },
      [](std::exception_ptr) { ADD_FAILURE() << "benchmark threw"; });
  if (abort_after > 0ms) {
    std::this_thread::sleep_for(abort_after);
    handle.abort();
    h.drain_until([] { return false; }, 300ms);
  } else {
    EXPECT_TRUE(h.wait_until([&] { return done->load(); }, 10s));
  }
  return TaskRun{h.received(), capture.take()};
}

TEST(BenchmarkTest, RequestAndResult) {
  FakeBackend backend;
  backend.route("GET", "/v1/models", Reply::json(200, kModels));
  std::vector<Piece> stream = {piece(": comment\n\ndata: t0\n\n", 40ms), piece("data:\n\ndata:   \n\n")};
  for (int i = 1; i <= 10; ++i) stream.push_back(piece("data: t" + std::to_string(i) + "\n\n", 0ms));
  stream.push_back(piece("data: [DONE]\n\ndata: ignored\n\n", 200ms));
  backend.route("POST", "/v1/chat/completions", Reply::event_stream(stream));

  const TaskRun run = run_task(backend, std::make_shared<RunningJobCounter>());
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].body,
            R"({"max_tokens":128,"messages":[{"content":"Write a short story about a lighthouse keeper. )"
            R"(Keep it under 150 words.","role":"user"}],"model":"Chat-Model-7B","stream":true})");

  ASSERT_EQ(run.messages.size(), 1u) << ::testing::PrintToString(run.log);
  auto* b = std::get_if<NodeMessage::Benchmark>(&run.messages[0]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->model, "Chat-Model-7B");
  EXPECT_GE(b->ttft_ms, 40u);
  EXPECT_LT(b->ttft_ms, 1000u);
  // Ten tokens after the first, over about the 200 ms until "[DONE]". The first token's arrival
  // may be seen late while the backend already sleeps, so the interval seen can be a little shorter.
  EXPECT_LE(b->tokens_per_sec, 10 / 0.1f);
  EXPECT_GT(b->tokens_per_sec, 10 / 1.0f);
  EXPECT_TRUE(has_line(run.log, "running self-benchmark"));
  EXPECT_TRUE(has_line(run.log, "benchmark complete model=Chat-Model-7B tokens_per_sec="));
}

TEST(BenchmarkTest, Failures) {
  Reply stall = Reply::event_stream({});
  stall.hang_after_head = true;
  struct Case {
    const char* name;
    std::string models;
    Reply answer;
    std::string error;
  } cases[] = {
      {"only embeddings", R"({"data":[{"id":"nomic-embed"}]})", Reply::json(200, ""),
       "no language model available to benchmark"},
      {"empty list", R"({"data":[]})", Reply::json(200, ""), "no language model available to benchmark"},
      {"500", kModels, Reply::text(500, "boom"), "benchmark request returned 500 Internal Server Error"},
      {"stall", kModels, stall, "benchmark stream idle timeout"},
      {"no output", kModels, Reply::event_stream({piece("data:\n\ndata: [DONE]\n\n")}), "benchmark produced no output"},
      {"unterminated tail is no output", kModels, Reply::event_stream({piece("data: x")}),
       "benchmark produced no output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.route("GET", "/v1/models", Reply::json(200, c.models));
    backend.route("POST", "/v1/chat/completions", c.answer);
    const TaskRun run = run_task(backend, std::make_shared<RunningJobCounter>());
    EXPECT_TRUE(run.messages.empty());
    EXPECT_TRUE(has_line(run.log, "benchmark failed error=" + c.error + "\n")) << ::testing::PrintToString(run.log);
  }
  FakeBackend down;
  down.route("GET", "/v1/models", Reply::text(503, ""));
  const TaskRun run = run_task(down, std::make_shared<RunningJobCounter>());
  EXPECT_TRUE(has_line(run.log, "benchmark failed error=backend returned 503 Service Unavailable for "));
}

// A backend that streams one endless event during the benchmark: the run ends at 64 MiB held
// instead of growing the agent's memory for as long as the stream lasts.
TEST(BenchmarkTest, AnEndlessEventEndsTheRun) {
  FakeBackend backend;
  backend.route("GET", "/v1/models", Reply::json(200, kModels));
  backend.route("POST", "/v1/chat/completions",
                Reply::event_stream({piece("data: " + std::string(size_t{64} << 20, 'x')),
                                     Piece{"", 0ms, std::make_shared<testing::Gate>()}}));  // never opened
  Timings t = scaled();
  t.benchmark_request_timeout = 60s;
  t.benchmark_chunk_timeout = 5s;
  net::io_context io;
  auto result = testing::run_for(
      io, measure_benchmark(*BackendClient::create(backend.url(), "lmstudio", t), t, AbortHandle(io)), 30s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().one_line(), "reading benchmark stream: event larger than 64 MiB");
}

TEST(BenchmarkTest, WaitsWhileJobsRun) {
  struct Case {
    const char* name;
    uint32_t running;
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      // 60 ms, then ten looks 100 ms apart: the tenth wait ends at 60 + 1000 ms.
      {"idle node", 0, 60ms, 900ms},
      {"busy node", 1, 1060ms, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.route("GET", "/v1/models", Reply::json(200, kModels));
    backend.route("POST", "/v1/chat/completions", Reply::event_stream({piece("data: x\n\n")}));
    auto running = std::make_shared<RunningJobCounter>();
    for (uint32_t i = 0; i < c.running; ++i) running->increment();
    Timings t = scaled();
    t.benchmark_idle_wait = 100ms;
    const auto start = std::chrono::steady_clock::now();
    const TaskRun run = run_task(backend, running, t);
    ASSERT_EQ(backend.requests().size(), 2u);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, c.at_least);
    if (c.running == 0) {
      EXPECT_LT(elapsed, c.below);
    }
    EXPECT_EQ(run.messages.size(), 1u);
  }
}

TEST(BenchmarkTest, AbortedRunSaysNothing) {
  Reply stall = Reply::event_stream({});
  stall.hang_after_head = true;
  struct Case {
    const char* name;
    std::chrono::milliseconds abort_after;
  } cases[] = {{"while waiting", 20ms}, {"while streaming", 200ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend backend;
    backend.route("GET", "/v1/models", Reply::json(200, kModels));
    backend.route("POST", "/v1/chat/completions", stall);
    Timings t = scaled();
    t.benchmark_chunk_timeout = 5s;
    const TaskRun run = run_task(backend, std::make_shared<RunningJobCounter>(), t, c.abort_after);
    EXPECT_TRUE(run.messages.empty());
    EXPECT_FALSE(has_line(run.log, "benchmark failed"));
    EXPECT_FALSE(has_line(run.log, "benchmark complete"));
  }
}

}  // namespace
}  // namespace velloc::node
