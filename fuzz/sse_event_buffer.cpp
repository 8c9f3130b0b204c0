// Event-stream cutting: the same bytes cut into chunks anywhere must give the same payloads as
// in one piece, and every payload must be non-empty, trimmed, well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "node/src/backend/sse.h"

namespace {

struct Outcome {
  std::vector<std::string> payloads;
  bool done = false;
};

Outcome feed(std::string_view stream, const std::vector<size_t>& cuts) {
  velloc::node::SseEventBuffer buffer;
  Outcome out;
  size_t at = 0;
  for (size_t i = 0; i <= cuts.size() && !out.done; ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : stream.size();
    const velloc::node::SseBatch batch = buffer.push_chunk(stream.substr(at, end - at));
    out.payloads.insert(out.payloads.end(), batch.payloads.begin(), batch.payloads.end());
    out.done = batch.done;
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the chunk lengths; the rest is the body.
  uint32_t seed = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<size_t> cuts;
  for (size_t at = 0;;) {
    seed = seed * 1103515245u + 12345u;
    at += (seed >> 16) % 9;
    if (at >= stream.size()) break;
    cuts.push_back(at);
  }

  const Outcome whole = feed(stream, {});
  const Outcome chunked = feed(stream, cuts);
  if (whole.done != chunked.done || whole.payloads != chunked.payloads) __builtin_trap();
  for (const auto& p : whole.payloads) {
    if (p.empty() || p == "[DONE]" || !velloc::text::is_valid_utf8(p)) __builtin_trap();
    if (p.front() == ' ' || p.back() == ' ' || p.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
