// Everything the node tells the coordinator: the ten NodeMessage variants with their nested
// records, and their compact JSON text (one object per WebSocket text frame).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "node/src/hardware/hardware_info.h"

namespace velloc::node {

// One entry of a model list.
struct ModelInfo {
  std::string id;       // the model id as the backend names it
  std::string backend;  // backend kind serving it ("lmstudio", ..., "llamacpp-rpc")
  bool loaded = true;   // always true as built
  bool operator==(const ModelInfo&) const = default;
};

// The live status carried by each heartbeat; an absent figure is written as null.
struct NodeStatus {
  uint32_t active_jobs = 0;
  uint32_t max_concurrent_jobs = 0;
  std::optional<float> gpu_utilization_pct;
  std::optional<float> gpu_temperature_c;
  std::optional<float> gpu_power_w;
  std::optional<uint64_t> vram_used_mb;
  std::optional<uint64_t> available_ram_mb;  // never filled
  std::optional<float> latency_ms;
  bool operator==(const NodeStatus&) const = default;
};

// The variants, fields in wire order. Reach them as NodeMessage::Hello and so on.
namespace node_msg {

struct Hello {
  std::string node_id;
  std::string agent_version;
  uint32_t protocol_version = 0;
  std::optional<std::string> enroll_token;  // key left out when absent
  bool operator==(const Hello&) const = default;
};

struct Register {
  std::string signature;
  HardwareInfo hardware;
  std::vector<ModelInfo> models;
  bool operator==(const Register&) const = default;
};

struct Heartbeat {
  NodeStatus status;
  bool operator==(const Heartbeat&) const = default;
};

struct Benchmark {
  std::string model;
  float tokens_per_sec = 0;
  uint32_t ttft_ms = 0;
  bool operator==(const Benchmark&) const = default;
};

struct RpcWorkerReady {
  std::string session_id;
  std::string endpoint;  // "host:port", empty when the worker failed to start
  bool operator==(const RpcWorkerReady&) const = default;
};

struct DistributedReady {
  std::string session_id;
  std::string model;
  bool ok = false;
  std::string detail;
  std::vector<float> worker_pings_ms;
  bool operator==(const DistributedReady&) const = default;
};

struct ModelsUpdate {
  std::vector<ModelInfo> models;
  bool operator==(const ModelsUpdate&) const = default;
};

struct InferenceChunk {
  std::string job_id;
  std::string data;
  bool operator==(const InferenceChunk&) const = default;
};

struct InferenceDone {
  std::string job_id;
  bool operator==(const InferenceDone&) const = default;
};

struct InferenceError {
  std::string job_id;
  std::string message;
  bool operator==(const InferenceError&) const = default;
};

using Variant = std::variant<Hello, Register, Heartbeat, Benchmark, RpcWorkerReady, DistributedReady,
                             ModelsUpdate, InferenceChunk, InferenceDone, InferenceError>;

}  // namespace node_msg

// A node-to-coordinator message: a std::variant of the ten records (std::visit,
// std::get and std::holds_alternative work on it directly), built from any of them:
//   NodeMessage m = NodeMessage::InferenceDone{job_id};
struct NodeMessage : node_msg::Variant {
  using Hello = node_msg::Hello;
  using Register = node_msg::Register;
  using Heartbeat = node_msg::Heartbeat;
  using Benchmark = node_msg::Benchmark;
  using RpcWorkerReady = node_msg::RpcWorkerReady;
  using DistributedReady = node_msg::DistributedReady;
  using ModelsUpdate = node_msg::ModelsUpdate;
  using InferenceChunk = node_msg::InferenceChunk;
  using InferenceDone = node_msg::InferenceDone;
  using InferenceError = node_msg::InferenceError;

  using node_msg::Variant::Variant;

  const node_msg::Variant& variant() const noexcept { return *this; }
  node_msg::Variant& variant() noexcept { return *this; }
};

// The "type" tag of a message ("hello", "inference_chunk", ...).
std::string_view node_message_tag(const NodeMessage& message) noexcept;

// Append the compact JSON text of the message to `out`: "type" first, then the fields in
// declaration order; absent optionals as null except a missing `enroll_token`, whose key is
// left out; non-finite floats as null. The text is valid UTF-8 (ill-formed input bytes
// become U+FFFD). Fails only when the buffer cannot grow; `out` may then hold a partial
// text.
Status serialize_node_message(const NodeMessage& message, std::string& out);

// The text every inference_chunk message of the job `job_id` begins with: the "type" and
// "job_id" members and the key of "data" with its opening quotation mark. Made once per job,
// so that its chunks neither copy nor escape the id again.
std::string inference_chunk_opening(std::string_view job_id);

// Makes the bytes a buffer grows by without setting them (std::string and std::vector<char>
// fill them with zeros): the chunk texts are written into room made ahead of them.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  UnsetAllocator() noexcept = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using TextBuffer = std::vector<char, UnsetAllocator<char>>;

// Writes the text of the inference_chunk message {job_id, data} into `out` at `at` (at most
// out.size()), over whatever `out` holds there, and returns where it ends; `opening` is
// inference_chunk_opening(job_id): the text is the one serialize_node_message writes. `data`
// must be well-formed UTF-8 (the event-stream cutter and the body decoder give nothing else);
// it is escaped without being checked again. `out` only grows, when it lacks room, and is never
// cut back: what lies past the returned end is room for the next text. Throws std::bad_alloc
// only.
size_t write_inference_chunk(TextBuffer& out, size_t at, std::string_view opening, std::string_view data);

// Append the `status` object of a heartbeat / one `models` entry (compact).
Status serialize_node_status(const NodeStatus& status, std::string& out);
Status serialize_model_info(const ModelInfo& info, std::string& out);

// The same objects as the next value of a writer, for composing larger documents.
// Throw std::bad_alloc only.
void write_node_status(json::Writer& w, const NodeStatus& status);
void write_model_info(json::Writer& w, const ModelInfo& info);

}  // namespace velloc::node
