// Reading one inference_request frame, the coordinator message that arrives most often.
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_reader.h"
#include "node/src/ws_client/protocol/coordinator_message.h"

namespace {

// A chat request of about 2 KiB as the coordinator carries it: JSON text inside a JSON
// string, so every quote of the inner text is escaped.
std::string request_json() {
  std::string content;
  while (content.size() < 1800) {
    content += "Summarise the following paragraph in two sentences, keeping names intact. ";
  }
  return R"({"model":"qwen2.5-7b-instruct","messages":[{"role":"system","content":"You are a helpful assistant."},{"role":"user","content":")" +
         content + R"("}],"temperature":0.7,"max_tokens":512,"stream":true})";
}

std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string frame() {
  return R"({"type":"inference_request","job_id":"7f3c2a9e-1b4d-4c8e-9a6f-2d5e8b1c0a47","model":"qwen2.5-7b-instruct","request_json":")" +
         escaped(request_json()) + R"(","stream":true,"endpoint":null})";
}

void BM_ParseInferenceRequest(benchmark::State& state) {
  const std::string text = frame();
  for (auto _ : state) {
    auto message = velloc::node::parse_coordinator_message(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["frame_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseInferenceRequest);

// The same frame with "type" last, so that every field waits for the tag.
void BM_ParseInferenceRequestTagLast(benchmark::State& state) {
  std::string text = frame();
  const std::string tag = R"("type":"inference_request",)";
  text.erase(1, tag.size());
  text.insert(text.size() - 1, "," + tag.substr(0, tag.size() - 1));
  for (auto _ : state) {
    auto message = velloc::node::parse_coordinator_message(text);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseInferenceRequestTagLast);

// The generic reader over the same frame, for comparison.
void BM_ParseGenericValue(benchmark::State& state) {
  const std::string text = frame();
  for (auto _ : state) {
    auto value = velloc::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseGenericValue);

}  // namespace

BENCHMARK_MAIN();
