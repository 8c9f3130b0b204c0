#include "node/src/ws_client/connection.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"
#include "node/src/ws_client/session_state.h"

namespace velloc::node {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr size_t kInitialMessageBuffer = 128;
// A session's message buffer larger than this (after a large chunk) is given back.
constexpr size_t kKeptMessageBuffer = 1 << 20;
// Messages sent back to back, without the loop giving way, at most: then it lets the other
// handlers of its thread run (the frame reader's, above all), so that a queue that never runs
// dry cannot keep the coordinator's orders unread.
constexpr unsigned kMessagesPerTurn = 64;

// Waits until `reader` holds a frame, a Ping or Pong arrives, or `timeout` passes.
enum class Wait { frame, control, timeout };
net::awaitable<Wait> wait_frame(std::shared_ptr<ws::FrameReader> reader, ws::Duration timeout) {
  const uint64_t seen = reader->control_frames();
  if (!reader->ready()) {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(timeout);
    try {
      co_await (reader->wait_activity(seen) || timer.async_wait(net::as_tuple(net::use_awaitable)));
    } catch (const std::exception&) {
      // Only a cancellation of this coroutine fails both branches; the tests below decide.
    }
  }
  if (reader->ready()) co_return Wait::frame;
  if (reader->control_frames() != seen) co_return Wait::control;
  co_return Wait::timeout;
}

// How a failed send ends the session.
Status sending_failed(const ws::WsConnection& connection, Status sent) {
  // A Close from the coordinator drops the connection under a send in progress: the session
  // ended cleanly.
  if (connection.close_received()) return Status();
  return std::move(sent).error().context("sending to coordinator");
}

// The session loop proper; returns how the registered session ended.
net::awaitable<Status> serve_session(std::shared_ptr<ws::WsConnection> connection,
                                     std::shared_ptr<ws::FrameReader> reader, OutboundQueue& queue,
                                     const SessionContext& session) {
  std::minstd_rand random(std::random_device{}());
  // One buffer for every message of the session: it keeps the capacity of the largest one
  // written so far, up to kKeptMessageBuffer.
  std::string text;
  text.reserve(kInitialMessageBuffer);
  unsigned sent_this_turn = 0;
  for (;;) {
    SessionEvent event = co_await session_select(reader, queue, random);
    if (event.message || event.text) {
      text.clear();
      if (text.capacity() > kKeptMessageBuffer) {
        std::string().swap(text);
        text.reserve(kInitialMessageBuffer);
      }
      std::string_view out;
      if (event.message) {
        Status written = serialize_node_message(*event.message, text);
        if (!written) co_return written;
        event.message.reset();
        out = text;
      } else {
        out = *event.text;  // written by its job; the queue keeps it until the next call
      }
      // Messages the queue handed over together leave in one send: each is written as its own
      // frame, and the last write of the run (or the flush before a frame is handled) puts
      // them all on the wire before the loop waits again.
      const bool turn_ends = ++sent_this_turn == kMessagesPerTurn;
      const bool more = !turn_ends && queue.holds_next();
      Status sent = co_await connection->write_text(out, more);
      if (!sent) co_return sending_failed(*connection, std::move(sent));
      if (turn_ends) {
        sent_this_turn = 0;
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      }
      continue;
    }
    if (Status flushed = co_await connection->flush(); !flushed) {
      co_return sending_failed(*connection, std::move(flushed));
    }
    ws::IncomingFrame& frame = *event.frame;
    switch (frame.kind) {
      case ws::FrameKind::text: {
        Result<CoordinatorMessage> parsed = parse_coordinator_message(frame.payload);
        frame.payload = std::string();
        if (!parsed) {
          VLOG_WARN(log::target::kWsClient, "unparseable coordinator message",
                    log::display("error", std::string_view(parsed.error().plain())));
          break;
        }
        co_await handle_coordinator_message(std::move(parsed).value(), session);
        break;
      }
      case ws::FrameKind::binary:
        break;
      case ws::FrameKind::close:
      case ws::FrameKind::end_of_stream:
        co_return Status();
      case ws::FrameKind::error:
        co_return std::move(*frame.error).context("websocket read");
    }
  }
}

net::awaitable<Status> run_attempt(AttemptInputs inputs) {
  const NodeConfig& config = *inputs.config;
  VLOG_INFO(log::target::kWsClient, "connecting to coordinator",
            log::display("url", std::string_view(config.coordinator_url)));

  auto connected =
      co_await ws::WsConnection::connect(config.coordinator_url, inputs.timings.coordinator_connect_timeout);
  if (!connected) co_return std::move(connected).error();
  std::shared_ptr<ws::WsConnection> connection = std::move(connected).value();
  std::shared_ptr<ws::FrameReader> reader =
      ws::FrameReader::start(co_await net::this_coro::executor, connection);
  // However the attempt ends, the connection is dropped: no Close frame is ever sent.
  struct DropOnExit {
    std::shared_ptr<ws::FrameReader> reader;
    ~DropOnExit() { reader->stop(); }
  } drop_on_exit{reader};

  Status hello_sent = co_await send_node_message(connection, make_hello(*inputs.identity, config));
  if (!hello_sent) co_return hello_sent;

  auto first = co_await read_handshake_message(reader, inputs.timings.handshake_read_timeout);
  if (!first) co_return std::move(first).error();
  const auto* challenge = std::get_if<Challenge>(&*first);
  if (!challenge) {
    co_return Error(fmt::format("expected challenge, got {}", describe_coordinator_message(*first)));
  }
  auto nonce = decode_challenge_nonce(challenge->nonce);
  if (!nonce) co_return std::move(nonce).error();

  std::vector<ModelInfo> models;
  {
    auto listed = co_await inputs.backend->list_models();
    if (listed) {
      models = std::move(listed).value();
    } else {
      VLOG_WARN(log::target::kWsClient, "backend unavailable at registration; registering with no models",
                log::display("error", std::string_view(listed.error().plain())));
    }
  }

  const Signature signature = inputs.identity->sign(*nonce);
  NodeMessage::Register reg{base64::encode(signature), *inputs.hardware, models};
  Status register_sent = co_await send_node_message(connection, std::move(reg));
  if (!register_sent) co_return register_sent;

  auto result = co_await read_handshake_message(reader, inputs.timings.handshake_read_timeout);
  if (!result) co_return std::move(result).error();
  if (const auto* rejected = std::get_if<RegistrationRejected>(&*result)) {
    co_return Error(fmt::format("registration rejected: {}", rejected->reason));
  }
  const auto* registered = std::get_if<Registered>(&*result);
  if (!registered) {
    co_return Error(
        fmt::format("expected registration result, got {}", describe_coordinator_message(*result)));
  }
  VLOG_INFO(log::target::kWsClient, "registered with coordinator",
            log::display("node_name", std::string_view(registered->node_name)));

  auto [sender, queue] = new_outbound_queue(co_await net::this_coro::executor);
  auto session = std::make_unique<SessionContext>();
  session->config = inputs.config;
  session->timings = inputs.timings;
  session->runtime = inputs.runtime;
  session->distributed = inputs.distributed;
  session->backend = inputs.backend;
  session->outbound = std::move(sender);
  session->running = std::make_shared<RunningJobCounter>();
  session->jobs = std::make_shared<JobMap>();
  session->telemetry = std::make_shared<SessionTelemetry>();
  auto tasks = std::make_unique<SessionTasks>(start_session_tasks(*session, std::move(models)));

  Status ended = co_await serve_session(connection, reader, queue, *session);

  // The order matters: the tasks are told to stop before the queue closes, so that nothing
  // they still push can reach a later session.
  tasks.reset();
  session->telemetry.reset();
  session->jobs.reset();
  session->running.reset();
  queue.close();
  session.reset();
  co_return ended;
}

}  // namespace

NodeMessage::Hello make_hello(const NodeIdentity& identity, const NodeConfig& config) {
  return NodeMessage::Hello{identity.node_id(), std::string(kAgentVersion), kProtocolVersion,
                            config.enroll_token};
}

Result<std::vector<uint8_t>> decode_challenge_nonce(std::string_view nonce) {
  std::optional<std::vector<uint8_t>> bytes = base64::decode_strict(nonce);
  if (!bytes) return Error("decoding challenge nonce", {"invalid standard Base64 text"});
  return std::move(*bytes);
}

net::awaitable<Status> send_node_message(std::shared_ptr<ws::WsConnection> connection,
                                         NodeMessage message) {
  std::string text;
  text.reserve(kInitialMessageBuffer);
  Status written = serialize_node_message(message, text);
  if (!written) co_return written;
  Status sent = co_await connection->write_text(text);
  if (!sent) co_return std::move(sent).error().context("websocket send");
  co_return Status();
}

net::awaitable<Result<CoordinatorMessage>> read_handshake_message(std::shared_ptr<ws::FrameReader> reader,
                                                                  ws::Duration timeout) {
  for (;;) {
    const Wait waited = co_await wait_frame(reader, timeout);
    if (waited == Wait::timeout) co_return Error("handshake timeout");
    if (waited == Wait::control) continue;
    ws::IncomingFrame frame = reader->take();
    switch (frame.kind) {
      case ws::FrameKind::text: {
        Result<CoordinatorMessage> parsed = parse_coordinator_message(frame.payload);
        if (!parsed) co_return std::move(parsed).error().context("parsing coordinator message");
        co_return std::move(parsed).value();
      }
      case ws::FrameKind::binary:
        continue;
      case ws::FrameKind::close:
      case ws::FrameKind::end_of_stream:
        co_return Error("connection closed during handshake");
      case ws::FrameKind::error:
        co_return std::move(*frame.error).context("websocket read during handshake");
    }
  }
}

net::awaitable<SessionEvent> session_select(std::shared_ptr<ws::FrameReader> reader,
                                            OutboundQueue& queue, std::minstd_rand& random) {
  for (;;) {
    const bool frame_first = (random() & 1u) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == frame_first) {
        if (reader->ready()) co_return SessionEvent{reader->take(), std::nullopt, std::nullopt};
      } else if (std::optional<OutboundItem> item = queue.try_next()) {
        if (item->message) co_return SessionEvent{std::nullopt, std::move(item->message), std::nullopt};
        co_return SessionEvent{std::nullopt, std::nullopt, item->text};
      }
    }
    if (queue.ended()) {
      try {
        co_await reader->wait_ready();
      } catch (const std::exception&) {
        // Only a cancellation of this coroutine; the next poll decides.
      }
      continue;
    }
    // One doorbell for both sources: the reader rings the queue's. Any ring ends the wait,
    // also a stale one; the poll above then decides.
    if (reader->doorbell_key() != &queue) reader->set_doorbell(&queue, queue.doorbell_ringer());
    co_await queue.wait();
  }
}

net::awaitable<Status> connect_and_serve(AttemptInputs inputs) {
  try {
    co_return co_await run_attempt(std::move(inputs));
  } catch (const std::exception& e) {
    co_return Error("connection attempt failed", {e.what()});
  }
}

}  // namespace velloc::node
