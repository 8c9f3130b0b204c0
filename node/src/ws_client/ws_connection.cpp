// Every Beast WebSocket instantiation of the coordinator link lives here, so that no other
// translation unit pays for them; the connection itself is node/src/net's socket.
#include "node/src/ws_client/ws_connection.h"

#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>  // the socket's stream operations need the TLS type
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "node/src/net/socket.h"
#include "node/src/net/target.h"
#include "node/src/ws_client/outgoing_frames.h"
#include "platform/handler_memory.h"

namespace velloc::node::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using transport::Clock;
using boost::system::error_code;

namespace {

// Largest message accepted from the coordinator; a request body with a long prompt stays far
// below it.
constexpr std::uint64_t kMaxMessageBytes = 64ull * 1024 * 1024;

// A read buffer that grew past this for one large message is given back after it.
constexpr std::size_t kKeptReadCapacity = 1024 * 1024;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Room for a text write's operation, Beast's layers and ours included (about 1.2 KiB, above
// what Asio's own per-thread cache keeps).
constexpr std::size_t kWriteMemory = 2048;

bool is_end_of_stream(const error_code& ec) {
  // A TLS peer that drops the TCP connection without close_notify ends the stream as well.
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

// The error of a write that would have put a Close frame on the wire; its value is the status
// code of that Close.
class RefusedCloseCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "velloc.websocket"; }
  std::string message(int code) const override {
    switch (code) {
      case 1002: return "WebSocket protocol violation by the peer";
      case 1007: return "invalid WebSocket frame payload from the peer";
      case 1009: return "WebSocket message too big";
      default: return fmt::format("WebSocket connection failed (close code {})", code);
    }
  }
};

const boost::system::error_category& refused_close_category() {
  static const RefusedCloseCategory category;
  return category;
}

// The layer between the WebSocket stream and the socket. Beast fails a connection (a message
// over the limit, bad UTF-8 in a text message, a reserved opcode) by writing a Close frame, and
// echoes the peer's Close; the agent never sends a Close frame, so once the upgrade is done
// this layer follows the frames Beast writes and refuses the first byte of any Close: the write
// fails, the socket is closed, and the peer sees the connection drop without a Close.
class NoCloseStream {
 public:
  using executor_type = transport::Socket::executor_type;

  explicit NoCloseStream(transport::Socket& socket) : socket_(socket) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }

  // Called once the upgrade has completed: from here on, the bytes written are frames.
  void watch_frames() { watching_ = true; }

  void close() { socket_.close(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          WriteOp<std::decay_t<decltype(handler)>, Buffers>(std::move(handler), *this, b);
        },
        token, buffers);
  }

 private:
  template <class Handler, class Buffers>
  class WriteOp : public beast::async_base<Handler, executor_type> {
   public:
    WriteOp(Handler&& handler, NoCloseStream& stream, const Buffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          stream_(stream),
          buffers_(buffers) {
      if (!stream.watching_) {
        stream.socket_.async_write_some(buffers, std::move(*this));
        return;
      }
      const auto [allowed, close_start] = stream.allowed(buffers);
      if (allowed == 0 && close_start) {
        this->complete(false, stream.refuse(*close_start), std::size_t{0});
        return;
      }
      stream.socket_.async_write_some(beast::buffers_prefix(allowed, buffers), std::move(*this));
    }

    void operator()(error_code ec, std::size_t written) {
      if (stream_.watching_) stream_.advance(buffers_, written);
      this->complete_now(ec, written);
    }

   private:
    NoCloseStream& stream_;
    Buffers buffers_;
  };

  using Bytes = std::span<const unsigned char>;

  static Bytes bytes_of(const net::const_buffer& b) {
    return Bytes(static_cast<const unsigned char*>(b.data()), b.size());
  }

  // How many leading bytes come before a Close frame, and where that Close starts if one does.
  template <class Buffers>
  std::pair<std::size_t, std::optional<Bytes>> allowed(const Buffers& buffers) const {
    OutgoingFrameScanner probe = scanner_;
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const Bytes bytes = bytes_of(net::const_buffer(*it));
      const std::size_t passed = probe.advance_until_close(bytes);
      total += passed;
      if (passed < bytes.size()) return {total, bytes.subspan(passed)};
    }
    return {total, std::nullopt};
  }

  template <class Buffers>
  void advance(const Buffers& buffers, std::size_t written) {
    for (auto it = net::buffer_sequence_begin(buffers);
         written > 0 && it != net::buffer_sequence_end(buffers); ++it) {
      Bytes bytes = bytes_of(net::const_buffer(*it));
      bytes = bytes.first(std::min(bytes.size(), written));
      written -= scanner_.advance_until_close(bytes);
    }
  }

  error_code refuse(Bytes close_frame) {
    socket_.close();
    return error_code(close_frame_code(close_frame).value_or(1006), refused_close_category());
  }

  transport::Socket& socket_;
  OutgoingFrameScanner scanner_;
  bool watching_ = false;
};

// Beast tears a connection down after a closing handshake, which this layer never lets happen;
// a teardown, should one come, only closes the socket.
template <class Handler>
void async_teardown(beast::role_type, NoCloseStream& stream, Handler&& handler) {
  stream.close();
  net::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// Beast closes the lowest layer when one of its own time-outs runs out (none is set here).
void beast_close_socket(NoCloseStream& stream) { stream.close(); }

class Connection final : public WsConnection {
 public:
  explicit Connection(const net::any_io_executor& ex)
      : socket_(transport::Socket::create(ex)), ws_(*socket_) {}

  ~Connection() override { socket_->close(); }

  net::awaitable<Status> open(const transport::Target& target, Clock::time_point deadline) {
    socket_->set_connect_deadline(deadline);
    Status st = co_await open_unguarded(target);
    // The deadline ends with the opening; an expiry already under way finds it gone and
    // leaves a connection that opened in time alone.
    socket_->set_connect_deadline(Clock::time_point::max());
    if (socket_->expiry() == transport::Expiry::connect) co_return Error("connect timeout");
    if (!st) co_return std::move(st).error().context("websocket connect failed");
    co_return Status();
  }

  net::awaitable<Status> write_text(std::string_view text) override {
    if (dropped_) co_return Error("connection dropped");
    // After the peer's Close the frame is dropped unsent: the Close, which the read reports,
    // decides how the attempt ends, as it would had it been read after this write.
    if (close_received_) co_return Status();
    auto [ec, n] = co_await ws_.async_write(
        net::buffer(text), net::bind_allocator(rt::HandlerAllocator<void, kWriteMemory>(write_memory_), kAwait));
    (void)n;
    if (ec && close_received_) co_return Status();
    if (ec) co_return Error(socket_->describe(ec));
    co_return Status();
  }

  net::awaitable<IncomingFrame> read() override {
    IncomingFrame frame;
    if (dropped_ || finished_) {
      frame.error = Error("connection dropped");
      co_return frame;
    }
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kAwait);
    (void)n;
    if (close_received_ || ec == websocket::error::closed) {
      finished_ = true;
      frame.kind = FrameKind::close;
    } else if (!ec) {
      frame.kind = ws_.got_text() ? FrameKind::text : FrameKind::binary;
      frame.payload = beast::buffers_to_string(buffer_.data());
    } else if (is_end_of_stream(ec) && !dropped_) {
      finished_ = true;
      frame.kind = FrameKind::end_of_stream;
    } else {
      finished_ = true;
      frame.error = Error(dropped_ ? std::string("connection dropped") : socket_->describe(ec));
    }
    buffer_.clear();
    if (buffer_.capacity() > kKeptReadCapacity) buffer_.shrink_to_fit();
    co_return frame;
  }

  bool close_received() const override { return close_received_; }

  void set_control_observer(std::function<void()> observer) override { observer_ = std::move(observer); }

  void drop() override {
    dropped_ = true;
    socket_->close();
  }

 private:
  net::awaitable<Status> open_unguarded(const transport::Target& target) {
    Status st = co_await socket_->connect(target.host, target.port);
    if (st && target.tls) st = co_await socket_->start_tls(target.host, target.host_is_ip);
    if (!st) co_return st;
    // The upgrade request carries the URL alone: no User-Agent, no subprotocol.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    ws_.read_message_max(kMaxMessageBytes);
    // One message, one frame.
    ws_.auto_fragment(false);
    ws_.text(true);
    // The coordinator's Close is never echoed: the connection is dropped instead, before the
    // reply could be written. The read in progress then reports the Close.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) {
        close_received_ = true;
        socket_->close();
      } else if (observer_) {
        observer_();
      }
    });
    auto [ec] = co_await ws_.async_handshake(target.as_written, target.resource, kAwait);
    if (ec) co_return Error(fmt::format("upgrading the connection to {}", target.as_written),
                            {socket_->describe(ec)});
    ws_.next_layer().watch_frames();
    co_return Status();
  }

  std::shared_ptr<transport::Socket> socket_;
  // One write at a time; its caller keeps this connection alive until the write completes.
  rt::HandlerMemory<kWriteMemory> write_memory_;
  websocket::stream<NoCloseStream> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> observer_;  // told of Ping and Pong frames
  bool close_received_ = false;
  bool dropped_ = false;
  bool finished_ = false;  // a read reported the end of the connection
};

}  // namespace

net::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::connect(std::string url,
                                                                            Duration timeout) {
  const Clock::time_point deadline = transport::deadline_after(Clock::now(), timeout);
  auto target = transport::parse_target(url, {"ws", "wss"});
  if (!target) co_return std::move(target).error().context("websocket connect failed");
  const net::any_io_executor executor = co_await net::this_coro::executor;
  try {
    auto connection = std::make_shared<Connection>(executor);
    Status st = co_await connection->open(*target, deadline);
    if (!st) co_return std::move(st).error();
    co_return std::shared_ptr<WsConnection>(std::move(connection));
  } catch (const std::exception& e) {
    co_return Error("websocket connect failed", {e.what()});
  }
}

}  // namespace velloc::node::ws
