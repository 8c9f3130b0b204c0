// The job relay end to end on loopback: a fake backend streams N server-sent events as fast as
// it can; we measure events per second from the backend socket into the outbound queue for 1,
// 16 and 128 concurrent jobs, the same streams read by a bare reader that does no relay work,
// and the resident memory each concurrent job costs.
//
//   relay_bench [total_events]   (default 1000000, shared out over the jobs of a run)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "node/src/backend/inference_job.h"
#include "node/tests/support/fake_backend.h"
#include "platform/runtime.h"

namespace {

using namespace std::chrono_literals;
using namespace velloc;
using namespace velloc::node;
using Clock = std::chrono::steady_clock;

// One token delta as OpenAI-compatible servers stream it.
constexpr std::string_view kEvent =
    "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":"
    "{\"content\":\" token\"}}]}\n\n";

std::string stream_of(size_t events) {
  std::string body;
  body.reserve(events * kEvent.size() + 16);
  for (size_t i = 0; i < events; ++i) body += kEvent;
  body += "data: [DONE]\n\n";
  return body;
}

long heap_in_use_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Session {
  rt::Runtime runtime;
  OutboundSender sender;
  std::optional<OutboundQueue> queue;
  std::shared_ptr<JobMap> jobs = std::make_shared<JobMap>();
  std::shared_ptr<RunningJobCounter> running = std::make_shared<RunningJobCounter>();

  Session() : runtime(0, 1) {
    auto [s, q] = new_outbound_queue(runtime.worker_executor());
    sender = std::move(s);
    queue.emplace(std::move(q));
  }
  ~Session() {
    queue.reset();
    runtime.shutdown();
  }

  void admit(std::string id, std::shared_ptr<const BackendClient> client) {
    InferenceJob job;
    job.job_id = std::move(id);
    job.request_json = R"({"model":"m","stream":true})";
    job.idle_timeout = 30s;
    job.total_timeout = 120s;
    job.client = std::move(client);
    job.outbound = sender;
    job.jobs = jobs;
    job.running = running;
    job.stream = true;
    running->increment();
    start_inference_job(std::move(job), runtime.worker_executor());
  }

  // Takes messages out until `finals` jobs have ended; returns the chunks seen.
  size_t drain(size_t finals, size_t chunk_goal = SIZE_MAX) {
    size_t chunks = 0, ended = 0;
    while (ended < finals && chunks < chunk_goal) {
      std::optional<NodeMessage> m = queue->try_pop();
      if (!m) {
        std::this_thread::yield();
        continue;
      }
      if (std::holds_alternative<NodeMessage::InferenceChunk>(*m)) {
        ++chunks;
      } else if (auto* e = std::get_if<NodeMessage::InferenceError>(&*m)) {
        std::fprintf(stderr, "job failed: %s\n", e->message.c_str());
        ++ended;
      } else {
        ++ended;
      }
    }
    return chunks;
  }
};

double relay_rate(const std::string& url, int jobs, size_t per_job) {
  Session s;
  auto client = *BackendClient::create(url, "lmstudio");
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) s.admit("job-" + std::to_string(i), client);
  const size_t chunks = s.drain(jobs);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (chunks != per_job * jobs) std::fprintf(stderr, "relay lost events: %zu of %zu\n", chunks, per_job * jobs);
  return static_cast<double>(chunks) / secs;
}

std::atomic<size_t> g_reads{0};
double g_bytes_per_read = 0;

// The same request and body, read with no cutting and no pushes.
net::awaitable<void> bare_read(std::string url, std::shared_ptr<std::atomic<size_t>> bytes,
                               std::shared_ptr<std::atomic<int>> done) {
  http::Request request;
  request.method = http::Method::post;
  request.url = std::move(url);
  request.headers.push_back({"content-type", "application/json"});
  request.body = R"({"model":"m","stream":true})";
  request.timeout = 120s;
  auto response = co_await http::send(std::move(request));
  size_t n = 0, reads = 0;
  if (response) {
    while (true) {
      auto piece = co_await response->read_some(30s);
      if (!piece || piece->kind != http::BodyPiece::Kind::data) break;
      n += piece->bytes.size();
      ++reads;
    }
  }
  g_reads.fetch_add(reads);
  bytes->fetch_add(n);
  done->fetch_add(1);
}

double bare_rate(const std::string& url, int jobs, size_t per_job) {
  rt::Runtime runtime(0, 1);
  auto bytes = std::make_shared<std::atomic<size_t>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  const auto start = Clock::now();
  for (int i = 0; i < jobs; ++i) {
    net::co_spawn(runtime.new_strand(), bare_read(url + "/v1/chat/completions", bytes, done), net::detached);
  }
  while (done->load() < jobs) std::this_thread::sleep_for(50us);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t expected = jobs * (per_job * kEvent.size() + 14);
  if (bytes->load() != expected) std::fprintf(stderr, "bare reader lost bytes: %zu of %zu\n", bytes->load(), expected);
  runtime.shutdown();
  g_bytes_per_read = static_cast<double>(bytes->load()) / static_cast<double>(std::max<size_t>(g_reads.exchange(0), 1));
  return static_cast<double>(per_job * jobs) / secs;
}

struct PerJob {
  double rss_kib;
  double heap_kib;
};

// Memory of `jobs` jobs that are mid-stream (each has relayed one event and waits): resident
// set growth, and heap bytes in use (which RSS hides once freed pages are reused).
PerJob memory_per_job(testing::FakeBackend& backend, int jobs) {
  auto gate = std::make_shared<testing::Gate>();
  backend.route("POST", "/held/v1/chat/completions",
                testing::Reply::event_stream({testing::Piece{std::string(kEvent), 0ms, nullptr},
                                              testing::Piece{"data: [DONE]\n\n", 0ms, gate}}));
  Session s;
  auto client = *BackendClient::create(backend.url("/held"), "lmstudio");
  // Warm up allocator pools and the backend with one run first.
  s.admit("warm", client);
  gate->open();
  s.drain(1);
  auto gate2 = std::make_shared<testing::Gate>();
  backend.route("POST", "/held2/v1/chat/completions",
                testing::Reply::event_stream({testing::Piece{std::string(kEvent), 0ms, nullptr},
                                              testing::Piece{"data: [DONE]\n\n", 0ms, gate2}}));
  auto client2 = *BackendClient::create(backend.url("/held2"), "lmstudio");
  std::this_thread::sleep_for(100ms);
  const long rss_before = rss_kib();
  const long heap_before = heap_in_use_kib();
  for (int i = 0; i < jobs; ++i) s.admit("held-" + std::to_string(i), client2);
  s.drain(jobs, jobs);  // every job has pushed its first chunk and waits for the next
  const long rss_during = rss_kib();
  const long heap_during = heap_in_use_kib();
  gate2->open();
  s.drain(jobs);
  return PerJob{static_cast<double>(rss_during - rss_before) / jobs,
                static_cast<double>(heap_during - heap_before) / jobs};
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  testing::FakeBackend backend;
  // Memory first, in a process whose heap has not yet been grown by the throughput runs.
  const PerJob memory = memory_per_job(backend, 128);
  std::printf("events of %zu bytes, %zu events per run, %u hardware threads\n", kEvent.size(), total,
              std::thread::hardware_concurrency());
  std::printf("%6s %16s %16s %8s %14s\n", "jobs", "relay ev/s", "bare ev/s", "ratio", "bytes/read");
  for (int jobs : {1, 16, 128}) {
    const size_t per_job = total / jobs;
    const std::string path = fmt::format("/s{}", jobs);
    backend.route("POST", path + "/v1/chat/completions",
                  testing::Reply::event_stream({testing::Piece{stream_of(per_job), 0ms, nullptr}}));
    double relay = 0, bare = 0;
    for (int round = 0; round < 3; ++round) {
      relay = std::max(relay, relay_rate(backend.url(path), jobs, per_job));
      bare = std::max(bare, bare_rate(backend.url(path), jobs, per_job));
    }
    std::printf("%6d %16.0f %16.0f %8.2f %14.0f\n", jobs, relay, bare, relay / bare, g_bytes_per_read);
  }
  std::printf("per concurrent job, 128 jobs mid-stream (fake backend side included): RSS %.1f KiB, heap %.1f KiB\n",
              memory.rss_kib, memory.heap_kib);
  return 0;
}
