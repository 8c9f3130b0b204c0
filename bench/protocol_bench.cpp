// Cost of the node's outbound path: writing an inference_chunk and moving messages through
// the outbound queue. Allocations are counted with a replaced global operator new.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "node/src/ws_client/protocol/node_message.h"
#include "node/src/ws_client/protocol/outbound_queue.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using velloc::node::NodeMessage;

// On a shared machine the fastest repetition is the steadiest figure.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
namespace net = boost::asio;

// A streamed chat-completion event as backends send it, padded to 300 bytes.
std::string chunk_payload() {
  std::string s =
      R"({"id":"chatcmpl-8f3a2c","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"qwen2.5-7b-instruct","system_fingerprint":"fp_44709d6fcb","choices":[{"index":0,)"
      R"("delta":{"role":"assistant","content":" the quick brown fox \u00e9"},"logprobs":null,)"
      R"("finish_reason":null}],"usage":null,"x":")";
  while (s.size() < 298) s += 'a';
  s += "\"}";
  return s;
}

const NodeMessage& chunk_message() {
  static const NodeMessage m = NodeMessage::InferenceChunk{"job-6f1c2b7e-93aa-4c51", chunk_payload()};
  return m;
}

// The session loop's way: a buffer started at 128 bytes for each message.
void BM_SerializeChunkFreshBuffer(benchmark::State& state) {
  const NodeMessage& m = chunk_message();
  const uint64_t before = g_allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(128);
    if (!velloc::node::serialize_node_message(m, out).ok()) state.SkipWithError("serialize failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeChunkFreshBuffer)->ComputeStatistics("min", min_of);

// One buffer reused for every message.
void BM_SerializeChunkReusedBuffer(benchmark::State& state) {
  const NodeMessage& m = chunk_message();
  std::string out;
  const uint64_t before = g_allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    if (!velloc::node::serialize_node_message(m, out).ok()) state.SkipWithError("serialize failed");
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeChunkReusedBuffer)->ComputeStatistics("min", min_of);

// A job's way: the texts of one read's eight chunks written into a buffer reserved ahead,
// with the job id escaped once for all of them.
void BM_AppendChunkTexts(benchmark::State& state) {
  const std::string opening = velloc::node::inference_chunk_opening("job-6f1c2b7e-93aa-4c51");
  const std::string payload = chunk_payload();
  velloc::node::ChunkTexts texts;
  texts.reserve(8 * (opening.size() + 2 * payload.size()));
  for (auto _ : state) {
    texts.ends.clear();  // the buffer keeps its room, as a job's does when the queue hands it back
    for (int i = 0; i < 8; ++i) texts.add(opening, payload);
    benchmark::DoNotOptimize(texts.bytes.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 8);
}
BENCHMARK(BM_AppendChunkTexts)->ComputeStatistics("min", min_of);

// Four producer threads push chunks (built in the producer, as a job does) while a
// coroutine on an io_context drains with wait() + try_pop(), as the session loop does.
// Time is real time for all messages of one iteration.
void BM_QueueFourProducers(benchmark::State& state) {
  constexpr int kProducers = 4;
  const int per_producer = static_cast<int>(state.range(0));
  const std::string payload = chunk_payload();
  uint64_t allocations = 0;
  for (auto _ : state) {
    net::io_context io;
    auto [sender, queue] = velloc::node::new_outbound_queue(io.get_executor());
    size_t received = 0;
    const uint64_t before = g_allocations.load();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([s = sender, per_producer, &payload] {
        for (int i = 0; i < per_producer; ++i) s.push(NodeMessage::InferenceChunk{"job-1", payload});
      });
    }
    sender = velloc::node::OutboundSender();
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          while (!queue.ended()) {
            co_await queue.wait();
            while (auto m = queue.try_pop()) {
              ++received;
              benchmark::DoNotOptimize(&*m);
            }
          }
        },
        net::detached);
    io.run();
    for (auto& t : producers) t.join();
    allocations += g_allocations.load() - before;
    if (received != static_cast<size_t>(kProducers * per_producer)) state.SkipWithError("messages lost");
  }
  const double messages = static_cast<double>(state.iterations()) * kProducers * per_producer;
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.counters["allocs/msg"] = benchmark::Counter(static_cast<double>(allocations) / messages);
  state.counters["ns/msg"] = benchmark::Counter(messages, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueFourProducers)->Arg(50000)->UseRealTime()->ComputeStatistics("min", min_of)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
