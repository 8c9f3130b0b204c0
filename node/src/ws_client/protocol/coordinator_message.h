// The coordinator's messages to the node: one JSON text frame each, tagged by "type". The
// reader is lenient about unknown keys and strict about everything else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"

namespace velloc::node {

// "challenge": the bytes to sign, standard Base64.
struct Challenge {
  std::string nonce;
  bool operator==(const Challenge&) const = default;
};

// "registered": the name the coordinator gave the node.
struct Registered {
  std::string node_name;
  bool operator==(const Registered&) const = default;
};

// "registration_rejected": the coordinator's reason.
struct RegistrationRejected {
  std::string reason;
  bool operator==(const RegistrationRejected&) const = default;
};

// "inference_request": one job. `request_json` is the backend request body, posted as is;
// `endpoint` "embeddings" selects the embeddings endpoint, anything else or none chat.
struct InferenceRequest {
  std::string job_id;
  std::string model;
  std::string request_json;
  bool stream = false;
  std::optional<std::string> endpoint;
  bool operator==(const InferenceRequest&) const = default;
};

// "cancel_job".
struct CancelJob {
  std::string job_id;
  bool operator==(const CancelJob&) const = default;
};

// "start_rpc_worker": start an RPC worker on `port`.
struct StartRpcWorker {
  std::string session_id;
  uint16_t port = 0;
  bool operator==(const StartRpcWorker&) const = default;
};

// "start_distributed_serve": serve `model_path` as `model_id` on `port` over the RPC workers
// `rpc_endpoints` ("host:port", in order), with `extra_args` appended.
struct StartDistributedServe {
  std::string session_id;
  std::string model_path;
  std::string model_id;
  std::vector<std::string> rpc_endpoints;
  uint16_t port = 0;
  std::vector<std::string> extra_args;
  bool operator==(const StartDistributedServe&) const = default;
};

// "stop_distributed": `session_id` "*" means every session.
struct StopDistributed {
  std::string session_id;
  bool operator==(const StopDistributed&) const = default;
};

// The alternatives stand in wire order; the index is the variant's number.
using CoordinatorMessage =
    std::variant<Challenge, Registered, RegistrationRejected, InferenceRequest, CancelJob,
                 StartRpcWorker, StartDistributedServe, StopDistributed>;

// Reads the text of one frame: a JSON object with a "type" member anywhere among the others
// (unknown keys ignored), or an array of the tag and the fields in declaration order, and
// nothing but whitespace after it. Fails with the JSON reader's error text, positioned
// ("... at line L column C") for syntax and tag errors, plain for field errors.
// Pure; any input, ill-formed UTF-8 included, gives a message or an error.
Result<CoordinatorMessage> parse_coordinator_message(std::string_view text);

// The same reading over `reader` (a whole document from its current place). On failure
// returns nullopt and leaves the error, with its position apart, in reader.error().
std::optional<CoordinatorMessage> read_coordinator_message(json::Reader& reader);

// The debug text: `Challenge { nonce: "abc" }`, texts quoted with escapes
// (text::debug_quote), optional texts as Some("...") / None, lists as ["a", "b"].
std::string describe_coordinator_message(const CoordinatorMessage& message);

}  // namespace velloc::node
