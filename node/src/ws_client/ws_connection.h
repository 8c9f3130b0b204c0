// The agent's WebSocket client connection to the coordinator ("ws" or "wss"): opened under a
// deadline, text frames out, frames in one at a time. The Beast and OpenSSL code lives in
// ws_connection.cpp alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace velloc::node::ws {

namespace net = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// What one read gave.
enum class FrameKind : uint8_t {
  text,           // a whole text message (fragments joined), valid UTF-8
  binary,         // a whole binary message
  close,          // the peer's Close frame (code and reason are not kept)
  end_of_stream,  // the connection ended without a Close frame (orderly TCP end)
  error,          // the read failed; `error` holds the client's error
};

struct IncomingFrame {
  FrameKind kind = FrameKind::error;
  std::string payload;         // text and binary only
  std::optional<Error> error;  // error only
};

// One open connection. Ping frames are answered by the client itself during a read, Pong
// frames are skipped; the client never sends a Close, Ping or binary frame of its own (a
// received Close is not echoed: the connection is dropped instead). All calls must come from
// the executor the connection was opened on, which runs one handler at a time (the main
// io_context). At most one `read` and one `write_text` or `flush` may be pending at the same time.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Opens `url` ("ws://" or "wss://", scheme in any letter case): name resolution, TCP connect
  // (each address in turn, TCP_NODELAY, close-on-exec), for "wss" TLS with the system's
  // trust store (SSL_CERT_FILE / SSL_CERT_DIR honoured), peer and host-name verification and
  // SNI, then the HTTP upgrade with nothing but the URL (host, path and query; no
  // subprotocol, no extra header). Everything is bounded by `timeout`.
  // Fails with the error "connect timeout" (no cause) when the time runs out, otherwise with
  // "websocket connect failed" over the client's error. Runs on the awaiting coroutine's
  // executor.
  static net::awaitable<Result<std::shared_ptr<WsConnection>>> connect(std::string url,
                                                                       Duration timeout);

  // Writes `text` as one text frame and waits until it has been handed to the socket, with
  // every frame written before it; the caller may reuse its buffer as soon as the call
  // returns. With `more`, the caller has another frame to write at once: the frame may stay
  // in the connection's send buffer (which keeps its own copy, up to a bound) and the call
  // returns without waiting, so that the frames written one after another leave in one send.
  // A caller that writes with `more` must end with a write without it, or flush(), before it
  // waits for anything else. Fails with the client's error (a dropped connection included).
  // Once the peer's Close has been received (close_received()), or a read has reported the end
  // of the stream, the frame is dropped and the write reports success: that end, which the read
  // reports, ends the exchange.
  virtual net::awaitable<Status> write_text(std::string_view text, bool more = false) = 0;

  // Hands every frame still in the send buffer to the socket, waiting as long as that takes;
  // completes at once when there is none. Fails like write_text.
  virtual net::awaitable<Status> flush() { co_return Status(); }

  // Waits for the next message or the end of the connection. A message over 64 MiB or a frame
  // that breaks the protocol (bad UTF-8 in a text message, a reserved opcode or bit) fails the
  // read and drops the connection, without a Close frame. Cancelling it leaves the
  // connection unusable: call it from one reader that keeps its read outstanding
  // (FrameReader) and end it only by dropping the connection. After a close, end of stream or
  // error every later read reports an error.
  virtual net::awaitable<IncomingFrame> read() = 0;

  // Called (on the connection's executor, from inside a read) for every Ping and Pong frame
  // received, which the read itself does not report.
  virtual void set_control_observer(std::function<void()> observer) = 0;

  // True once a Close frame has been received.
  virtual bool close_received() const = 0;

  // Closes the socket at once, without a Close frame: pending operations complete with an
  // error. Idempotent.
  virtual void drop() = 0;
};

}  // namespace velloc::node::ws
