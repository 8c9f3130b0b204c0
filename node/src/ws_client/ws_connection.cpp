// Every Beast WebSocket instantiation of the coordinator link lives here, so that no other
// translation unit pays for them; the connection itself is node/src/net's socket.
#include "node/src/ws_client/ws_connection.h"

#include <cstdint>
#include <exception>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

// Frames gathered for one send (with `more`) at most: beyond it they go out at once.
constexpr std::size_t kGatherBytes = 64 * 1024;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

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
//
// It also gathers frames. The connection writes its text frames with the stream's synchronous
// write, which only appends them here (no I/O, no completion to wait for), and then puts
// everything gathered on the socket with one send (send_now, or send_pending when the socket is
// full). Beast's own asynchronous writes (the Pong it answers a Ping with) keep the order of the
// wire: while gathered bytes wait or a send is under way they are appended behind them and
// completed at once, and whichever send is running takes them along; otherwise they are
// written whole before they complete, so that gathered frames never land inside one.
class NoCloseStream {
 public:
  using executor_type = transport::Socket::executor_type;

  explicit NoCloseStream(transport::Socket& socket) : socket_(socket), sent_(socket.get_executor()) {}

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

  // The synchronous side, for the stream's synchronous write only (after the upgrade): the
  // bytes are gathered, never written here. Reading is asynchronous only.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    const auto [allowed, close_start] = pass(buffers);
    if (allowed == 0 && close_start) {
      ec = refuse(*close_start);
      return 0;
    }
    gather(buffers, allowed);
    return allowed;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers&, error_code& ec) {
    ec = net::error::operation_not_supported;
    return 0;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    read_some(buffers, ec);
    throw boost::system::system_error(ec);
  }

  std::size_t gathered() const { return pending_.size() - pending_sent_; }
  bool sending() const { return sending_; }

  // Sends what the socket takes of the gathered bytes now, without waiting (plain TCP; over TLS
  // it sends nothing). Only when no send is under way.
  error_code send_now() {
    error_code ec;
    const std::size_t n = socket_.try_write_some(net::buffer(pending_.data() + pending_sent_, gathered()), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    pending_sent_ += n;
    if (pending_sent_ == pending_.size()) reset_pending();
    return ec;
  }

  // Sends all the gathered bytes, waiting for the socket as long as it takes. Only when no send
  // is under way; bytes gathered meanwhile stay for the next call.
  net::awaitable<error_code> send_pending() {
    sending_ = true;
    out_.swap(pending_);
    const std::size_t from = std::exchange(pending_sent_, 0);
    auto [ec, n] = co_await net::async_write(socket_, net::buffer(out_.data() + from, out_.size() - from),
                                             net::as_tuple(net::use_awaitable));
    (void)n;
    sending_ = false;
    out_.clear();
    if (out_.capacity() > kKeptGatherCapacity) std::string().swap(out_);
    sent_.cancel();
    co_return ec;
  }

  // Completes when the send under way (Beast's) has ended.
  net::awaitable<void> wait_sent() {
    sent_.expires_at(Clock::time_point::max());
    auto [ec] = co_await sent_.async_wait(net::as_tuple(net::use_awaitable));
    (void)ec;
  }

 private:
  // Gathered bytes beyond this size are given back after they were sent.
  static constexpr std::size_t kKeptGatherCapacity = 256 * 1024;

  template <class Handler, class Buffers>
  class WriteOp : public beast::async_base<Handler, executor_type> {
   public:
    WriteOp(Handler&& handler, NoCloseStream& stream, const Buffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          stream_(stream) {
      if (!stream.watching_) {
        stream.socket_.async_write_some(buffers, std::move(*this));
        return;
      }
      const auto [allowed, close_start] = stream.pass(buffers);
      if (allowed == 0 && close_start) {
        this->complete(false, stream.refuse(*close_start), std::size_t{0});
        return;
      }
      if (stream.sending_ || stream.gathered() > 0) {
        // Behind bytes that are not on the wire yet: the send that takes those takes these.
        stream.gather(buffers, allowed);
        this->complete(false, error_code{}, allowed);
        return;
      }
      // Written whole, never in part: frames gathered meanwhile must not land inside this one.
      stream.sending_ = true;
      net::async_write(stream.socket_, beast::buffers_prefix(allowed, buffers), std::move(*this));
    }

    void operator()(error_code ec, std::size_t written) {
      if (stream_.watching_) {
        stream_.sending_ = false;
        stream_.sent_.cancel();
      }
      this->complete_now(ec, written);
    }

   private:
    NoCloseStream& stream_;
  };

  using Bytes = std::span<const unsigned char>;

  static Bytes bytes_of(const net::const_buffer& b) {
    return Bytes(static_cast<const unsigned char*>(b.data()), b.size());
  }

  // Takes the leading bytes of `buffers` that come before a Close frame as passed (every byte
  // accepted reaches the wire, in this order: gathered or written whole) and returns how many
  // they are, and where that Close starts if one does (the scanner stays in front of it).
  template <class Buffers>
  std::pair<std::size_t, std::optional<Bytes>> pass(const Buffers& buffers) {
    std::size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      const Bytes bytes = bytes_of(net::const_buffer(*it));
      const std::size_t passed = scanner_.advance_until_close(bytes);
      total += passed;
      if (passed < bytes.size()) return {total, bytes.subspan(passed)};
    }
    return {total, std::nullopt};
  }

  // Appends the first `n` bytes of `buffers` to the gathered ones.
  template <class Buffers>
  void gather(const Buffers& buffers, std::size_t n) {
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    net::buffer_copy(net::buffer(pending_.data() + at, n), buffers, n);
  }

  void reset_pending() {
    pending_.clear();
    pending_sent_ = 0;
    if (pending_.capacity() > kKeptGatherCapacity) std::string().swap(pending_);
  }

  error_code refuse(Bytes close_frame) {
    socket_.close();
    return error_code(close_frame_code(close_frame).value_or(1006), refused_close_category());
  }

  transport::Socket& socket_;
  OutgoingFrameScanner scanner_;
  bool watching_ = false;
  std::string pending_;           // gathered frame bytes; the first pending_sent_ are on the wire
  std::size_t pending_sent_ = 0;
  std::string out_;               // the bytes of send_pending() in progress
  bool sending_ = false;          // a socket write is under way
  net::steady_timer sent_;        // cancelled whenever a socket write ends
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

  net::awaitable<Status> write_text(std::string_view text, bool more) override {
    if (dropped_) co_return Error("connection dropped");
    // After the peer's Close, or the end of its stream, the frame is dropped unsent: the read
    // reports that end, which decides how the attempt ends, as it would had it been read after
    // this write. (After the end of the stream the stream refuses every write with "operation
    // aborted", though the socket may still carry it.)
    if (close_received_ || end_of_stream_) co_return Status();
    // The synchronous write only frames, masks and gathers (see NoCloseStream): it never
    // touches the socket, so it cannot block, and no completion has to come round.
    error_code ec;
    ws_.write(net::buffer(text), ec);
    if (ec && close_received_) co_return Status();
    if (ec) co_return Error(socket_->describe(ec));
    if (more && ws_.next_layer().gathered() < kGatherBytes) co_return Status();
    co_return co_await flush();
  }

  net::awaitable<Status> flush() override {
    NoCloseStream& stream = ws_.next_layer();
    while (stream.gathered() > 0) {
      if (dropped_) co_return Error("connection dropped");
      if (close_received_) co_return Status();
      if (stream.sending()) {
        // Beast's Pong is on its way out; the gathered frames follow it.
        co_await stream.wait_sent();
        continue;
      }
      error_code ec = stream.send_now();
      if (!ec && stream.gathered() > 0) ec = co_await stream.send_pending();
      if (ec && close_received_) co_return Status();
      if (ec) co_return Error(dropped_ ? std::string("connection dropped") : socket_->describe(ec));
    }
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
      end_of_stream_ = true;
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
  websocket::stream<NoCloseStream> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> observer_;  // told of Ping and Pong frames
  bool close_received_ = false;
  bool dropped_ = false;
  bool finished_ = false;  // a read reported the end of the connection
  bool end_of_stream_ = false;  // that end was the peer's end of the stream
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
