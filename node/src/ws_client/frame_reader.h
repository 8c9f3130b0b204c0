// The read half of the coordinator connection: one reader coroutine that keeps exactly one
// WebSocket read outstanding and hands frames over through a one-slot handoff, so that a
// consumer can stop waiting (a time-out, another source ready) without cancelling the read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "node/src/ws_client/ws_connection.h"

namespace velloc::node::ws {

// Single executor: every call, and the reader itself, runs on the connection's executor.
class FrameReader {
 public:
  // Starts the reader on `executor`. The reader reads the next frame only once the previous
  // one was taken; it ends after a close, end of stream or error, or on stop().
  static std::shared_ptr<FrameReader> start(net::any_io_executor executor,
                                            std::shared_ptr<WsConnection> connection);

  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // A frame is in the slot.
  bool ready() const { return slot_.has_value(); }

  // Takes the frame out of the slot (ready() must be true); the reader then reads on.
  IncomingFrame take();

  // Returns once a frame is in the slot (at once when one is). May be cancelled, as a branch
  // of `a || b` for instance, without losing anything.
  net::awaitable<void> wait_ready();

  // Ping and Pong frames received so far (the client answers Pings itself; they never reach
  // the slot).
  uint64_t control_frames() const { return control_frames_; }

  // Returns once a frame is in the slot or control_frames() differs from `seen_control`.
  // Cancellable like wait_ready().
  net::awaitable<void> wait_activity(uint64_t seen_control);

  // Also calls `ring` whenever a frame lands in the slot (and once now when one is there), so
  // that a consumer serving the reader and another source waits on one doorbell of its own.
  // `key` names the doorbell (the caller tests doorbell_key() to set it once). Call on the
  // connection's executor; `ring` runs there, inside the reader.
  void set_doorbell(const void* key, std::function<void()> ring);
  const void* doorbell_key() const { return doorbell_key_; }

  // Drops the connection and ends the reader; a frame still in the slot stays there.
  // Idempotent.
  void stop();

 private:
  using Doorbell = net::experimental::channel<void(boost::system::error_code)>;

  explicit FrameReader(net::any_io_executor executor, std::shared_ptr<WsConnection> connection);
  static net::awaitable<void> run(std::shared_ptr<FrameReader> self);

  std::shared_ptr<WsConnection> connection_;
  std::optional<IncomingFrame> slot_;
  Doorbell filled_;  // rung by the reader after it fills the slot; a ring may be stale
  Doorbell taken_;   // rung by take() and stop()
  uint64_t control_frames_ = 0;
  bool stopped_ = false;
  const void* doorbell_key_ = nullptr;
  std::function<void()> doorbell_;
};

}  // namespace velloc::node::ws
