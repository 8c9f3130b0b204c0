/*
 * Tests the writers that turn outgoing NodeMessage variants into JSON text. serialize_node_message
 * appends a whole message to a string, and serialize_model_info and serialize_node_status write
 * the nested records on their own. write_inference_chunk and ChunkTexts build chunk frames from an
 * opening made by inference_chunk_opening. Golden strings fix the exact key order, spacing and
 * number forms. The chunk test requires the job path to give the general writer's text byte for
 * byte, and every output must be valid UTF-8.
 */
#include "node/src/ws_client/protocol/node_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/text.h"
#include "node/src/ws_client/protocol/outbound_queue.h"

namespace velloc::node {
namespace {

// Non-finite floats, this one and infinity, are written as null, including inside lists.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// A node id with no character that needs escaping, so it can be spliced straight into the expected
// text.
constexpr char kNodeId[] = "q83vEjRWeJqrze8SNFZ4mqvN7xI0VniaoAECAwQFBgc=";

// cpu_physical_cores, gpus and region keep their defaults, which the golden text shows as 0, []
// and null.
HardwareInfo small_report() {
  HardwareInfo info;
  info.hostname = "box";
  info.os = "Windows";
  info.os_version = "10 build 19045";
  info.cpu_model = "unknown";
  info.cpu_logical_cores = 4;
  info.total_ram_mb = 8192;
  info.available_ram_mb = 4096;
  info.disks = {{"C:\\", 256, 100}};
  info.local_ips = {"192.168.0.9"};
  return info;
}

// available_ram_mb is left unset and comes out as null. 0.1f is written as 0.1, the shortest form
// that reads back as the same float.
NodeStatus full_status() {
  NodeStatus s;
  s.active_jobs = 2;
  s.max_concurrent_jobs = 4;
  s.gpu_utilization_pct = 87.0f;
  s.gpu_temperature_c = 64.5f;
  s.gpu_power_w = 0.1f;
  s.vram_used_mb = 18432;
  s.latency_ms = 12.25f;
  return s;
}

// The enroll_token key is left out when absent, but written when set, even if empty. Whole floats
// keep ".0" (87.0), and very large or small ones use an exponent (1e+13, 1.5e-7). An empty
// rpc_worker_ready endpoint is written as it stands. A byte of ill-formed UTF-8 in chunk data is
// replaced, so the output stays valid UTF-8.
TEST(NodeMessageJson, GoldenTextOfEveryVariant) {
  struct Case {
    const char* name;
    NodeMessage input;
    std::string expected;
  };
  const std::string id = kNodeId;
  const Case cases[] = {
      {"hello without token", NodeMessage::Hello{id, "0.1.0", 1, std::nullopt},
       R"({"type":"hello","node_id":")" + id + R"(","agent_version":"0.1.0","protocol_version":1})"},
      {"hello with token", NodeMessage::Hello{id, "0.1.0", 1, "tok-\"42\""},
       R"({"type":"hello","node_id":")" + id +
           R"(","agent_version":"0.1.0","protocol_version":1,"enroll_token":"tok-\"42\""})"},
      {"hello with empty token", NodeMessage::Hello{id, "0.1.0", 1, ""},
       R"({"type":"hello","node_id":")" + id +
           R"(","agent_version":"0.1.0","protocol_version":1,"enroll_token":""})"},
      {"register", NodeMessage::Register{"c2ln", small_report(), {{"qwen2.5-7b", "lmstudio", true}}},
       R"({"type":"register","signature":"c2ln","hardware":{"hostname":"box","os":"Windows",)"
       R"("os_version":"10 build 19045","cpu_model":"unknown","cpu_physical_cores":0,"cpu_logical_cores":4,)"
       R"("total_ram_mb":8192,"available_ram_mb":4096,"disks":[{"mount":"C:\\","total_gb":256,)"
       R"("available_gb":100}],"gpus":[],"region":null,"local_ips":["192.168.0.9"]},)"
       R"("models":[{"id":"qwen2.5-7b","backend":"lmstudio","loaded":true}]})"},
      {"register without models", NodeMessage::Register{"", HardwareInfo{}, {}},
       R"({"type":"register","signature":"","hardware":{"hostname":"","os":"","os_version":"",)"
       R"("cpu_model":"","cpu_physical_cores":0,"cpu_logical_cores":0,"total_ram_mb":0,"available_ram_mb":0,)"
       R"("disks":[],"gpus":[],"region":null,"local_ips":[]},"models":[]})"},
      {"heartbeat with figures", NodeMessage::Heartbeat{full_status()},
       R"({"type":"heartbeat","status":{"active_jobs":2,"max_concurrent_jobs":4,"gpu_utilization_pct":87.0,)"
       R"("gpu_temperature_c":64.5,"gpu_power_w":0.1,"vram_used_mb":18432,"available_ram_mb":null,)"
       R"("latency_ms":12.25}})"},
      {"heartbeat before any sample", NodeMessage::Heartbeat{NodeStatus{0, 1, {}, {}, {}, {}, {}, {}}},
       R"({"type":"heartbeat","status":{"active_jobs":0,"max_concurrent_jobs":1,"gpu_utilization_pct":null,)"
       R"("gpu_temperature_c":null,"gpu_power_w":null,"vram_used_mb":null,"available_ram_mb":null,)"
       R"("latency_ms":null}})"},
      {"heartbeat with NaN figure", NodeMessage::Heartbeat{NodeStatus{1, 2, kNaN, 40.0f, 1e13f, 0, {}, 1.5e-7f}},
       R"({"type":"heartbeat","status":{"active_jobs":1,"max_concurrent_jobs":2,"gpu_utilization_pct":null,)"
       R"("gpu_temperature_c":40.0,"gpu_power_w":1e+13,"vram_used_mb":0,"available_ram_mb":null,)"
       R"("latency_ms":1.5e-7}})"},
      {"benchmark", NodeMessage::Benchmark{"llama-3-8b", 62.0f, 431},
       R"({"type":"benchmark","model":"llama-3-8b","tokens_per_sec":62.0,"ttft_ms":431})"},
      {"benchmark infinite rate", NodeMessage::Benchmark{"m", std::numeric_limits<float>::infinity(), 0},
       R"({"type":"benchmark","model":"m","tokens_per_sec":null,"ttft_ms":0})"},
      {"rpc worker ready", NodeMessage::RpcWorkerReady{"s-1", "192.168.0.9:50052"},
       R"({"type":"rpc_worker_ready","session_id":"s-1","endpoint":"192.168.0.9:50052"})"},
      {"rpc worker failed", NodeMessage::RpcWorkerReady{"s-1", ""},
       R"({"type":"rpc_worker_ready","session_id":"s-1","endpoint":""})"},
      {"distributed ready", NodeMessage::DistributedReady{"s-2", "big", true, "cluster live", {12.5f, -1.0f}},
       R"({"type":"distributed_ready","session_id":"s-2","model":"big","ok":true,"detail":"cluster live",)"
       R"("worker_pings_ms":[12.5,-1.0]})"},
      {"distributed failed", NodeMessage::DistributedReady{"s-2", "big", false, "no\nway", {}},
       R"({"type":"distributed_ready","session_id":"s-2","model":"big","ok":false,"detail":"no\nway",)"
       R"("worker_pings_ms":[]})"},
      {"distributed NaN ping", NodeMessage::DistributedReady{"s", "m", true, "", {kNaN, 0.1f}},
       R"({"type":"distributed_ready","session_id":"s","model":"m","ok":true,"detail":"",)"
       R"("worker_pings_ms":[null,0.1]})"},
      {"models update", NodeMessage::ModelsUpdate{{{"a", "lmstudio", true}, {"b", "llamacpp-rpc", true}}},
       R"({"type":"models_update","models":[{"id":"a","backend":"lmstudio","loaded":true},)"
       R"({"id":"b","backend":"llamacpp-rpc","loaded":true}]})"},
      {"models update empty", NodeMessage::ModelsUpdate{{}}, R"({"type":"models_update","models":[]})"},
      {"inference chunk", NodeMessage::InferenceChunk{"j1", "line\n\ttab \"q\" gr\xC3\xBC\xC3\x9F"},
       "{\"type\":\"inference_chunk\",\"job_id\":\"j1\",\"data\":\"line\\n\\ttab \\\"q\\\" gr\xC3\xBC\xC3\x9F\"}"},
      {"inference chunk with bad UTF-8", NodeMessage::InferenceChunk{"j1", "a\xFF" "b"},
       "{\"type\":\"inference_chunk\",\"job_id\":\"j1\",\"data\":\"a\xEF\xBF\xBD" "b\"}"},
      {"inference done", NodeMessage::InferenceDone{"j1"}, R"({"type":"inference_done","job_id":"j1"})"},
      {"inference error", NodeMessage::InferenceError{"j1", "node at capacity"},
       R"({"type":"inference_error","job_id":"j1","message":"node at capacity"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(serialize_node_message(c.input, out).ok());
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(text::is_valid_utf8(out));
  }
}

// A job writes its chunks itself, with an escaper that trusts its (well-formed) input: it must
// give exactly the writer's text, whatever the id and the data hold.
TEST(NodeMessageJson, ChunkWrittenByTheJobEqualsTheWritersText) {
  // All 127 non-zero ASCII values, so every control character, the quote, the backslash and DEL go
  // through both writers.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  // Characters to escape after plain runs of every length, so that one falls at each place of
  // a block that the escaper copies at once, and in the tail after the last block.
  std::string runs;
  // The plain run before the quote grows from 0 to 39 bytes, and each piece ends with 0 to 2
  // backslashes that are escaped too.
  for (size_t k = 0; k < 40; ++k) runs += std::string(k, 'a') + "\"\xC3\xA9\x7F\x1F" + std::string(k % 3, '\\');
  // The same without control characters: blocks whose only escapes are two-byte ones, which
  // the escaper spreads out in one go, with them at every place and in every number.
  std::string quotes;
  for (size_t k = 0; k < 40; ++k) quotes += std::string(k % 17, 'a') + "\"\xC3\xA9" + std::string(k % 5, '\\') + std::string(k % 3, '"');
  // The NUL case passes its length, 10, so the string keeps the bytes after the NUL. The long job
  // id holds a quote and a newline, so the opening itself needs escaping.
  const std::pair<std::string, std::string> cases[] = {
      {"j1", ""},
      {"j1", R"({"choices":[{"delta":{"content":" token"}}]})"},
      {"j1", every_byte},
      {"j1", runs},
      {"j1", quotes},
      {"j1", std::string("nul\0inside", 10)},
      {"a long job id, past any short-string buffer \"quoted\"\n", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 \\ /"},
  };
  std::vector<std::string> expected_texts;
  for (const auto& [job_id, data] : cases) {
    SCOPED_TRACE(data);
    std::string expected;
    ASSERT_TRUE(serialize_node_message(NodeMessage::InferenceChunk{job_id, data}, expected).ok());
    // The buffer starts with one byte and writing begins at offset 1. The returned end must cover
    // exactly "X" plus the writer's text, so nothing before the offset is touched.
    TextBuffer out = {'X'};
    const size_t end = write_inference_chunk(out, 1, inference_chunk_opening(job_id), data);
    EXPECT_EQ(std::string(out.data(), end), "X" + expected);
    expected_texts.push_back(expected);
  }
  // A job's buffer is used again with the bytes of its earlier texts still in its room: every
  // text is written over them, in both orders, and ends where the next one starts.
  ChunkTexts texts;
  for (const bool reversed : {false, true}) {
    // Only ends is cleared, so the second pass writes over the first pass's bytes still in the
    // buffer.
    texts.ends.clear();
    for (size_t k = 0; k < std::size(cases); ++k) {
      const size_t i = reversed ? std::size(cases) - 1 - k : k;
      texts.add(inference_chunk_opening(cases[i].first), cases[i].second);
    }
    for (size_t k = 0; k < std::size(cases); ++k) {
      const size_t i = reversed ? std::size(cases) - 1 - k : k;
      // The first text starts at offset 0, and each later one starts at the previous end.
      const size_t begin = k == 0 ? 0 : texts.ends[k - 1];
      EXPECT_EQ(std::string_view(texts.bytes.data() + begin, texts.ends[k] - begin), expected_texts[i]) << reversed << " " << i;
    }
    EXPECT_LE(texts.used(), texts.bytes.size());
  }
}

// serialize_node_message appends after whatever out already holds. Then every variant, even a
// default-constructed one, must start with {"type":" followed by the tag that node_message_tag
// gives, so the two agree.
TEST(NodeMessageJson, AppendsAndTagsMatchVariants) {
  std::string out = "X";
  ASSERT_TRUE(serialize_node_message(NodeMessage::InferenceDone{"j"}, out).ok());
  EXPECT_EQ(out, R"(X{"type":"inference_done","job_id":"j"})");

  const NodeMessage all[] = {NodeMessage::Hello{},          NodeMessage::Register{},
                             NodeMessage::Heartbeat{},      NodeMessage::Benchmark{},
                             NodeMessage::RpcWorkerReady{}, NodeMessage::DistributedReady{},
                             NodeMessage::ModelsUpdate{},   NodeMessage::InferenceChunk{},
                             NodeMessage::InferenceDone{},  NodeMessage::InferenceError{}};
  for (const auto& m : all) {
    std::string text;
    ASSERT_TRUE(serialize_node_message(m, text).ok());
    // rfind from position 0 returning 0 is a starts-with test.
    EXPECT_EQ(text.rfind(std::string(R"({"type":")") + std::string(node_message_tag(m)) + "\"", 0), 0u) << text;
  }
}

// The nested writers give the same record text that appears inside whole messages. A default
// NodeStatus writes zero counts and null for every optional figure.
TEST(NodeMessageJson, NestedRecordWriters) {
  std::string out;
  ASSERT_TRUE(serialize_model_info({"m", "lmstudio", true}, out).ok());
  EXPECT_EQ(out, R"({"id":"m","backend":"lmstudio","loaded":true})");
  out.clear();
  ASSERT_TRUE(serialize_node_status(NodeStatus{}, out).ok());
  EXPECT_EQ(out,
            R"({"active_jobs":0,"max_concurrent_jobs":0,"gpu_utilization_pct":null,"gpu_temperature_c":null,)"
            R"("gpu_power_w":null,"vram_used_mb":null,"available_ram_mb":null,"latency_ms":null})");
}

}  // namespace
}  // namespace velloc::node
