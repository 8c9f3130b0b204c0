// One connection attempt to the coordinator: the WebSocket connect, the hello / challenge /
// register handshake, then the registered session, which serves incoming frames and the
// outbound queue until the coordinator closes it or something fails.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "node/src/backend/backend_client.h"
#include "node/src/backend/timings.h"
#include "node/src/config/config.h"
#include "node/src/hardware/hardware_info.h"
#include "node/src/identity/identity.h"
#include "node/src/ws_client/frame_reader.h"
#include "node/src/ws_client/protocol/coordinator_message.h"
#include "node/src/ws_client/protocol/node_message.h"
#include "node/src/ws_client/protocol/outbound_queue.h"
#include "node/src/ws_client/ws_connection.h"
#include "platform/runtime.h"

namespace velloc::node {

namespace net = boost::asio;

struct DistributedRegistries;

// The agent version and protocol version every hello carries.
inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr uint32_t kProtocolVersion = 1;

// What the session runner lends every attempt; made once per run and the same for each.
struct AttemptInputs {
  std::shared_ptr<const NodeConfig> config;
  std::shared_ptr<const NodeIdentity> identity;
  std::shared_ptr<const HardwareInfo> hardware;  // sent (copied) with every register
  std::shared_ptr<const BackendClient> backend;
  Timings timings;
  rt::Runtime* runtime = nullptr;                  // the process's runtime, for the session's tasks
  DistributedRegistries* distributed = nullptr;    // the process's registries, owned by the runner
};

// The hello of every attempt: the node id, kAgentVersion, kProtocolVersion and the configured
// enrollment token (absent when none is configured).
NodeMessage::Hello make_hello(const NodeIdentity& identity, const NodeConfig& config);

// The challenge nonce as bytes: canonical padded standard Base64 only. Fails with the error
// "decoding challenge nonce" over the codec's error.
Result<std::vector<uint8_t>> decode_challenge_nonce(std::string_view nonce);

// One attempt, on the main thread's io_context: log INFO "connecting to coordinator" (url);
// connect within timings.coordinator_connect_timeout; send hello; read the challenge; list
// the backend's models (a failure logs WARN "backend unavailable at registration;
// registering with no models" and registers with none); sign the decoded nonce; send register;
// read the result; then create the session state, start the session tasks and serve the
// session. Success only when the coordinator closes a registered session (a Close frame or
// the end of the stream); every other end is an error value whose plain text names it
// ("connect timeout", "websocket connect failed", "websocket send", "handshake timeout",
// "connection closed during handshake", "websocket read during handshake", "parsing
// coordinator message", "expected challenge, got ...", "decoding challenge nonce",
// "registration rejected: ...", "expected registration result, got ...", "websocket read",
// "sending to coordinator", or the JSON writer's error). At the end the session tasks are
// aborted, the outbound queue is closed (queued messages are discarded unsent) and the
// connection is dropped without a Close frame; jobs and distributed tasks run on.
net::awaitable<Status> connect_and_serve(AttemptInputs inputs);

// Writes `message` as one text frame. Fails with the JSON writer's error unchanged, or with
// "websocket send" over the client's error. For hello and register.
net::awaitable<Status> send_node_message(std::shared_ptr<ws::WsConnection> connection,
                                         NodeMessage message);

// The next coordinator message of the handshake: every wait for a frame is bounded by
// `timeout`, started afresh after each binary frame (which is skipped). Errors: "handshake
// timeout"; "connection closed during handshake" (Close frame or end of stream); "websocket
// read during handshake" over the client's error; "parsing coordinator message" over the
// JSON reader's error. Any variant is returned; the caller checks it.
net::awaitable<Result<CoordinatorMessage>> read_handshake_message(std::shared_ptr<ws::FrameReader> reader,
                                                                  ws::Duration timeout);

// What one wait of the session loop gave: a frame, a queued message, or the text of a queued
// message that its producer wrote (valid until the next call on the queue); one of the three.
struct SessionEvent {
  std::optional<ws::IncomingFrame> frame;
  std::optional<NodeMessage> message;
  std::optional<std::string_view> text;
};

// One wait of the session loop for whichever comes first: the next frame of `reader` or the
// next message of `queue`. At every wake-up both sources are polled in an order picked at
// random (each order with probability one half) and the first one found ready gives the
// result; the other is left as it is. Between polls it waits on the queue's doorbell alone,
// which the reader rings too (set up on the first call for this queue): no parallel wait, no
// exception. A queue that has ended is not waited on. Both must outlive the await.
net::awaitable<SessionEvent> session_select(std::shared_ptr<ws::FrameReader> reader,
                                            OutboundQueue& queue, std::minstd_rand& random);

}  // namespace velloc::node
