#include "node/src/ws_client/protocol/node_message.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "node/src/hardware/hardware_json.h"

namespace velloc::node {

namespace {

void write_optional_f32(json::Writer& w, const std::optional<float>& v) {
  if (v) {
    w.f32(*v);
  } else {
    w.null();
  }
}

void write_optional_u64(json::Writer& w, const std::optional<uint64_t>& v) {
  if (v) {
    w.uint(*v);
  } else {
    w.null();
  }
}

void write_models(json::Writer& w, const std::vector<ModelInfo>& models) {
  w.begin_array();
  for (const auto& m : models) write_model_info(w, m);
  w.end_array();
}

// Writes the fields after "type"; one overload per variant.
struct FieldWriter {
  json::Writer& w;

  void operator()(const node_msg::Hello& m) const {
    w.key("node_id");
    w.string(m.node_id);
    w.key("agent_version");
    w.string(m.agent_version);
    w.key("protocol_version");
    w.uint(m.protocol_version);
    if (m.enroll_token) {
      w.key("enroll_token");
      w.string(*m.enroll_token);
    }
  }
  void operator()(const node_msg::Register& m) const {
    w.key("signature");
    w.string(m.signature);
    w.key("hardware");
    write_hardware_info(w, m.hardware);
    w.key("models");
    write_models(w, m.models);
  }
  void operator()(const node_msg::Heartbeat& m) const {
    w.key("status");
    write_node_status(w, m.status);
  }
  void operator()(const node_msg::Benchmark& m) const {
    w.key("model");
    w.string(m.model);
    w.key("tokens_per_sec");
    w.f32(m.tokens_per_sec);
    w.key("ttft_ms");
    w.uint(m.ttft_ms);
  }
  void operator()(const node_msg::RpcWorkerReady& m) const {
    w.key("session_id");
    w.string(m.session_id);
    w.key("endpoint");
    w.string(m.endpoint);
  }
  void operator()(const node_msg::DistributedReady& m) const {
    w.key("session_id");
    w.string(m.session_id);
    w.key("model");
    w.string(m.model);
    w.key("ok");
    w.boolean(m.ok);
    w.key("detail");
    w.string(m.detail);
    w.key("worker_pings_ms");
    w.begin_array();
    for (float p : m.worker_pings_ms) w.f32(p);
    w.end_array();
  }
  void operator()(const node_msg::ModelsUpdate& m) const {
    w.key("models");
    write_models(w, m.models);
  }
  void operator()(const node_msg::InferenceChunk& m) const {
    w.key("job_id");
    w.string(m.job_id);
    w.key("data");
    w.string(m.data);
  }
  void operator()(const node_msg::InferenceDone& m) const {
    w.key("job_id");
    w.string(m.job_id);
  }
  void operator()(const node_msg::InferenceError& m) const {
    w.key("job_id");
    w.string(m.job_id);
    w.key("message");
    w.string(m.message);
  }
};

// Room for the whole text in one reservation in the usual case: the fixed part, the
// payload texts with some escapes, and the working room that the string writer asks for
// (a streamed chunk's data is JSON text with a quotation mark every few bytes).
size_t estimated_size(const NodeMessage& message) {
  constexpr size_t kFixed = 128;
  if (const auto* chunk = std::get_if<node_msg::InferenceChunk>(&message)) {
    return kFixed + chunk->job_id.size() + chunk->data.size() + chunk->data.size() / 4;
  }
  if (const auto* error = std::get_if<node_msg::InferenceError>(&message)) {
    return kFixed + error->job_id.size() + error->message.size() + error->message.size() / 4;
  }
  return kFixed;
}

template <class F>
Status guarded(F&& write) {
  try {
    write();
    return {};
  } catch (const std::bad_alloc&) {
    return Error("writing JSON: out of memory");
  } catch (const std::length_error&) {
    return Error("writing JSON: text too long");
  }
}

}  // namespace

void write_node_status(json::Writer& w, const NodeStatus& s) {
  w.begin_object();
  w.key("active_jobs");
  w.uint(s.active_jobs);
  w.key("max_concurrent_jobs");
  w.uint(s.max_concurrent_jobs);
  w.key("gpu_utilization_pct");
  write_optional_f32(w, s.gpu_utilization_pct);
  w.key("gpu_temperature_c");
  write_optional_f32(w, s.gpu_temperature_c);
  w.key("gpu_power_w");
  write_optional_f32(w, s.gpu_power_w);
  w.key("vram_used_mb");
  write_optional_u64(w, s.vram_used_mb);
  w.key("available_ram_mb");
  write_optional_u64(w, s.available_ram_mb);
  w.key("latency_ms");
  write_optional_f32(w, s.latency_ms);
  w.end_object();
}

void write_model_info(json::Writer& w, const ModelInfo& m) {
  w.begin_object();
  w.key("id");
  w.string(m.id);
  w.key("backend");
  w.string(m.backend);
  w.key("loaded");
  w.boolean(m.loaded);
  w.end_object();
}

std::string_view node_message_tag(const NodeMessage& message) noexcept {
  static constexpr std::string_view kTags[] = {
      "hello",           "register",      "heartbeat",       "benchmark",      "rpc_worker_ready",
      "distributed_ready", "models_update", "inference_chunk", "inference_done", "inference_error"};
  static_assert(std::size(kTags) == std::variant_size_v<node_msg::Variant>);
  return kTags[message.index()];
}

Status serialize_node_message(const NodeMessage& message, std::string& out) {
  return guarded([&] {
    out.reserve(out.size() + estimated_size(message));
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string(node_message_tag(message));
    std::visit(FieldWriter{w}, message.variant());
    w.end_object();
  });
}

std::string inference_chunk_opening(std::string_view job_id) {
  std::string out = R"({"type":"inference_chunk","job_id":)";
  json::append_string(out, job_id);
  out += R"(,"data":")";
  return out;
}

namespace {

// How each byte of well-formed UTF-8 text is written inside a JSON string: itself (length 1),
// a two-byte escape, or \u00xx (length 6, the control characters without a short form).
struct EscapeTable {
  uint8_t length[256] = {};
  char first[256] = {};
  char second[256] = {};
};

constexpr EscapeTable make_escape_table() {
  EscapeTable t;
  for (int c = 0; c < 256; ++c) {
    t.length[c] = 1;
    t.first[c] = static_cast<char>(c);
  }
  for (int c = 0; c < 0x20; ++c) t.length[c] = 6;
  const char shorts[][2] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}};
  for (const auto& [c, letter] : shorts) {
    const auto i = static_cast<unsigned char>(c);
    t.length[i] = 2;
    t.first[i] = '\\';
    t.second[i] = letter;
  }
  return t;
}

constexpr EscapeTable kEscape = make_escape_table();

// Eight bytes with nothing to escape (a byte below 0x20, a quotation mark or a backslash makes
// the test fail; it may also fail for a byte after such a one, which only costs the slow path).
bool plain_word(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (((v - 0x20 * kOnes) & ~v & kHigh) | has_zero(v ^ ('"' * kOnes)) | has_zero(v ^ ('\\' * kOnes))) == 0;
}

#if defined(__SSE2__)
// Sixteen bytes whose only characters to escape are quotation marks and backslashes, written
// with a backslash before each of those: each half is spread out by one shuffle, from a table
// of where its bytes go for each set of escaped places. The backslash to put is byte 8 of the
// shuffle's source.
struct SpreadTable {
  alignas(16) uint8_t index[256][16] = {};
  uint8_t length[256] = {};
};

constexpr SpreadTable make_spread_table() {
  SpreadTable t;
  for (int m = 0; m < 256; ++m) {
    int j = 0;
    for (int i = 0; i < 8; ++i) {
      if ((m >> i) & 1) t.index[m][j++] = 8;
      t.index[m][j++] = static_cast<uint8_t>(i);
    }
    t.length[m] = static_cast<uint8_t>(j);
    while (j < 16) t.index[m][j++] = 8;
  }
  return t;
}

constexpr SpreadTable kSpread = make_spread_table();

const bool kHasShuffle = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// Writes at most 32 bytes and stores 16 past the end of what it writes.
__attribute__((target("ssse3"))) char* spread_escapes(__m128i v, unsigned mask, char* d) {
  const __m128i backslash = _mm_set1_epi8('\\');
  const unsigned low = mask & 0xFF, high = mask >> 8;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                   _mm_shuffle_epi8(_mm_unpacklo_epi64(v, backslash),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.index[low]))));
  d += kSpread.length[low];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                   _mm_shuffle_epi8(_mm_unpackhi_epi64(v, backslash),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.index[high]))));
  return d + kSpread.length[high];
}
#endif

// The writer, built twice: with the byte shuffles of spread_escapes inlined for processors that
// have them, and without for the others.
template <bool kShuffle>
[[gnu::always_inline]] inline size_t write_chunk(TextBuffer& out, size_t start, std::string_view opening,
                                                 std::string_view data) {
  // The escapes of json::append_string, without its UTF-8 check: the caller's text is already
  // well-formed. Written through a pointer into room made ahead; sixteen input bytes write at
  // most 96, so the room is looked at once per step.
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::ptrdiff_t kGroupRoom = 128;
  const auto make_room = [&out](size_t size) {
    // Geometric growth, as appending would: a buffer refilled read after read soon stops growing.
    if (size > out.size()) out.resize(std::max(size, std::min(2 * out.size(), out.max_size())));
  };
  make_room(start + opening.size() + data.size() + data.size() / 8 + kGroupRoom);
  std::memcpy(out.data() + start, opening.data(), opening.size());
  char* d = out.data() + start + opening.size();
  char* limit = out.data() + out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* const end = p + data.size();
  auto put = [&d](unsigned char c) {
    const uint8_t n = kEscape.length[c];
    if (n == 6) {
      const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(d, escape, sizeof escape);
    } else {
      d[0] = kEscape.first[c];
      d[1] = kEscape.second[c];
    }
    d += n;
  };
  while (p < end) {
    if (limit - d < kGroupRoom) {
      const auto at = static_cast<size_t>(d - out.data());
      const auto rest = static_cast<size_t>(end - p);
      make_room(at + rest + rest / 2 + kGroupRoom);
      d = out.data() + at;
      limit = out.data() + out.size();
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time: a streamed chunk's data is JSON text, with a quotation mark
    // every few bytes, so every character to escape in the block is written from the one
    // look, the plain runs between them with sixteen-byte copies (which may write past the
    // run, into the room, and read past the block: only while 32 bytes are left).
    if (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i quoted = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quoted, control)));
      if (mask == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        p += 16;
        d += 16;
        continue;
      }
      if constexpr (kShuffle) {
        if (_mm_movemask_epi8(control) == 0) {
          d = spread_escapes(v, mask, d);
          p += 16;
          continue;
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
      if (end - p < 32) {
        const int plain = __builtin_ctz(mask);
        p += plain;
        d += plain;
        put(*p++);
        continue;
      }
      int from = 0;
      while (mask != 0) {
        const int at = __builtin_ctz(mask);
        mask &= mask - 1;
        if (at > from) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
          d += at - from;
        }
        if (const unsigned char c = p[at]; c == '"' || c == '\\') {
          d[0] = '\\';
          d[1] = static_cast<char>(c);
          d += 2;
        } else {
          put(c);
        }
        from = at + 1;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from)));
      d += 16 - from;
      p += 16;
      continue;
    }
#endif
    if (end - p >= 8) {
      if (plain_word(p)) {
        std::memcpy(d, p, 8);
        d += 8;
      } else {
        for (int i = 0; i < 8; ++i) put(p[i]);
      }
      p += 8;
      continue;
    }
    while (p < end) put(*p++);
  }
  *d++ = '"';
  *d++ = '}';
  return static_cast<size_t>(d - out.data());
}

#if defined(__SSE2__)
__attribute__((target("ssse3"))) size_t write_chunk_with_shuffles(TextBuffer& out, size_t start,
                                                                  std::string_view opening, std::string_view data) {
  return write_chunk<true>(out, start, opening, data);
}
#endif

}  // namespace

size_t write_inference_chunk(TextBuffer& out, size_t start, std::string_view opening, std::string_view data) {
#if defined(__SSE2__)
  if (kHasShuffle) return write_chunk_with_shuffles(out, start, opening, data);
#endif
  return write_chunk<false>(out, start, opening, data);
}

Status serialize_node_status(const NodeStatus& status, std::string& out) {
  return guarded([&] {
    json::Writer w(out);
    write_node_status(w, status);
  });
}

Status serialize_model_info(const ModelInfo& info, std::string& out) {
  return guarded([&] {
    json::Writer w(out);
    write_model_info(w, info);
  });
}

}  // namespace velloc::node
