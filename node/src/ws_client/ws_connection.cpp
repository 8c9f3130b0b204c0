// Every Beast WebSocket and Asio SSL instantiation of the coordinator link lives here, so that
// no other translation unit pays for them.
#include "node/src/ws_client/ws_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/async_base.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "node/src/ws_client/outgoing_frames.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace velloc::node::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Largest message accepted from the coordinator; a request body with a long prompt stays far
// below it.
constexpr std::uint64_t kMaxMessageBytes = 64ull * 1024 * 1024;

// A read buffer that grew past this for one large message is given back after it.
constexpr std::size_t kKeptReadCapacity = 1024 * 1024;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

struct Target {
  bool tls = false;
  std::string host;  // name or address literal (IPv6 without brackets)
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string host_header;  // host as the URL writes it, with its port when the URL has one
  std::string resource;     // path and query, "/" when the path is empty
};

Result<Target> parse_target(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error("invalid URL", {parsed.error().message()});
  const urls::url_view& u = *parsed;
  Target t;
  if (iequals(u.scheme(), "ws")) {
    t.tls = false;
  } else if (iequals(u.scheme(), "wss")) {
    t.tls = true;
  } else {
    return Error(fmt::format("unsupported URL scheme \"{}\"", std::string(u.scheme())));
  }
  std::string bracketed;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = u.host_address();
      t.host_is_ip = true;
      bracketed = t.host;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      bracketed = "[" + t.host + "]";
      break;
    case urls::host_type::name:
      t.host = u.host();
      bracketed = std::string(u.encoded_host());
      break;
    default:
      return Error("unsupported host in URL");
  }
  if (t.host.empty()) return Error("URL has no host");
  t.port = t.tls ? 443 : 80;
  t.host_header = bracketed;
  if (u.has_port() && !u.port().empty()) {
    const auto n = u.port_number();
    if (n == 0) return Error("invalid port in URL");
    t.port = n;
    t.host_header += ":" + std::string(u.port());
  }
  t.resource = std::string(u.encoded_path());
  if (t.resource.empty()) t.resource = "/";
  if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
  return t;
}

bool is_end_of_stream(const error_code& ec) {
  // A TLS peer that drops the TCP connection without close_notify ends the stream as well.
  return ec == net::error::eof || ec == ssl::error::stream_truncated ||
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

// The layer between the WebSocket stream and the transport. Beast fails a connection (a message
// over the limit, bad UTF-8 in a text message, a reserved opcode) by writing a Close frame, and
// echoes the peer's Close; the agent never sends a Close frame, so once the upgrade is done
// this layer follows the frames Beast writes and refuses the first byte of any Close: the write
// fails, the socket is closed, and the peer sees the connection drop without a Close.
template <class Next>
class NoCloseStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit NoCloseStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Called once the upgrade has completed: from here on, the bytes written are frames.
  void watch_frames() { watching_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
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
        stream.next_.async_write_some(buffers, std::move(*this));
        return;
      }
      const auto [allowed, close_start] = stream.allowed(buffers);
      if (allowed == 0 && close_start) {
        this->complete(false, stream.refuse(*close_start), std::size_t{0});
        return;
      }
      stream.next_.async_write_some(beast::buffers_prefix(allowed, buffers), std::move(*this));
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
    error_code ignored;
    beast::get_lowest_layer(next_).close(ignored);
    return error_code(close_frame_code(close_frame).value_or(1006), refused_close_category());
  }

  Next next_;
  OutgoingFrameScanner scanner_;
  bool watching_ = false;
};

// Beast tears a connection down after a closing handshake, which this layer never lets happen;
// the overloads forward to the transport's own teardown all the same.
template <class Next>
void teardown(beast::role_type role, NoCloseStream<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, NoCloseStream<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Transport>
class Connection final : public WsConnection,
                         public std::enable_shared_from_this<Connection<Transport>> {
 public:
  // Plain TCP.
  explicit Connection(const net::any_io_executor& ex)
    requires std::is_same_v<Transport, tcp::socket>
      : timer_(ex), wake_(std::make_shared<net::steady_timer>(ex)), ws_(ex) {}

  // TLS over TCP.
  Connection(const net::any_io_executor& ex, std::shared_ptr<ssl::context> ctx)
    requires(!std::is_same_v<Transport, tcp::socket>)
      : tls_context_(std::move(ctx)),
        timer_(ex),
        wake_(std::make_shared<net::steady_timer>(ex)),
        ws_(ex, *tls_context_) {}

  ~Connection() override { close_socket(); }

  net::awaitable<Status> open(const Target& target, Clock::time_point deadline) {
    arm(deadline);
    Status st = co_await open_unguarded(target);
    // An expiry whose handler is already queued cannot be cancelled any more: disarm it, so
    // that it never closes a connection that opened in time.
    armed_ = false;
    timer_.cancel();
    if (timed_out_) co_return Error("connect timeout");
    if (!st) co_return std::move(st).error().context("websocket connect failed");
    co_return Status();
  }

  net::awaitable<Status> write_text(std::string text) override {
    if (dropped_) co_return Error("connection dropped");
    // After the peer's Close the frame is dropped unsent: the Close, which the read reports,
    // decides how the attempt ends, as it would had it been read after this write.
    if (close_received_) co_return Status();
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kAwait);
    (void)n;
    if (ec && close_received_) co_return Status();
    if (ec) co_return Error(describe(ec));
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
      frame.error = Error(dropped_ ? std::string("connection dropped") : describe(ec));
    }
    buffer_.clear();
    if (buffer_.capacity() > kKeptReadCapacity) buffer_.shrink_to_fit();
    co_return frame;
  }

  bool close_received() const override { return close_received_; }

  void set_control_observer(std::function<void()> observer) override { observer_ = std::move(observer); }

  void drop() override {
    dropped_ = true;
    close_socket();
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  void close_socket() {
    error_code ignored;
    socket().close(ignored);
    wake_->cancel();
  }

  // At the deadline the socket is closed, which ends whatever step is pending.
  void arm(Clock::time_point deadline) {
    armed_ = true;
    timer_.expires_at(deadline);
    timer_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->armed_) {
        self->timed_out_ = true;
        self->close_socket();
      }
    });
  }

  net::awaitable<Status> open_unguarded(const Target& target) {
    auto endpoints = co_await resolve(target.host, target.port);
    if (!endpoints) co_return std::move(endpoints).error();
    Status connected = co_await connect(*endpoints, target);
    if (!connected) co_return connected;
    if constexpr (!std::is_same_v<Transport, tcp::socket>) {
      Status tls = co_await tls_handshake(target);
      if (!tls) co_return tls;
    }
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
        error_code ignored;
        socket().close(ignored);
      } else if (observer_) {
        observer_();
      }
    });
    auto [ec] = co_await ws_.async_handshake(target.host_header, target.resource, kAwait);
    if (ec) co_return Error(fmt::format("upgrading the connection to {}", target.host_header),
                            {describe(ec)});
    ws_.next_layer().watch_frames();
    co_return Status();
  }

  net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                             std::uint16_t port) {
    error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

    // Asio's resolver runs getaddrinfo on a private thread and cannot be interrupted: wait on
    // a timer that its completion (or the deadline) wakes instead.
    struct Outcome {
      bool done = false;
      error_code ec;
      std::vector<tcp::endpoint> endpoints;
    };
    auto outcome = std::make_shared<Outcome>();
    auto resolver = std::make_shared<tcp::resolver>(timer_.get_executor());
    auto wake = wake_;
    wake->expires_at(Clock::time_point::max());
    resolver->async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        [outcome, wake, resolver](const error_code& rec, const tcp::resolver::results_type& results) {
          outcome->done = true;
          outcome->ec = rec;
          for (const auto& entry : results) outcome->endpoints.push_back(entry.endpoint());
          wake->cancel();
        });
    auto [wait_ec] = co_await wake->async_wait(kAwait);
    (void)wait_ec;
    const std::string what = fmt::format("resolving {}", host);
    if (!outcome->done) {
      resolver->cancel();
      co_return Error(what, {"interrupted"});
    }
    if (outcome->ec) co_return Error(what, {outcome->ec.message()});
    if (outcome->endpoints.empty()) co_return Error(what, {"no addresses"});
    co_return std::move(outcome->endpoints);
  }

  net::awaitable<Status> connect(const std::vector<tcp::endpoint>& endpoints, const Target& target) {
    const std::string what = fmt::format("connecting to {}:{}", target.host, target.port);
    error_code last;
    for (const tcp::endpoint& endpoint : endpoints) {
      if (timed_out_) break;
      error_code ec;
      socket().close(ec);
      socket().open(endpoint.protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      // Asio opens sockets without SOCK_CLOEXEC; child processes must never inherit one.
      if (Status st = platform::set_socket_uninheritable(
              static_cast<std::uintptr_t>(socket().native_handle()));
          !st) {
        co_return Error(what, {st.error().one_line()});
      }
      socket().set_option(tcp::no_delay(true), ec);
      auto [cec] = co_await socket().async_connect(endpoint, kAwait);
      if (!cec) co_return Status();
      last = cec;
    }
    co_return Error(what, {last.message()});
  }

  net::awaitable<Status> tls_handshake(const Target& target) {
    const std::string what = fmt::format("TLS handshake with {}", target.host);
    auto& tls = ws_.next_layer().next_layer();
    SSL* handle = tls.native_handle();
    if (target.host_is_ip) {
      // Literal addresses are checked against the certificate's IP entries and get no SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str()) != 1) {
        co_return Error(what, {"cannot verify this address"});
      }
    } else {
      if (SSL_set_tlsext_host_name(handle, target.host.c_str()) != 1 ||
          SSL_set1_host(handle, target.host.c_str()) != 1) {
        co_return Error(what, {"cannot verify this host name"});
      }
    }
    tls.set_verify_mode(ssl::verify_peer);
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
    if (ec) co_return Error(what, {describe(ec)});
    co_return Status();
  }

  std::string describe(const error_code& ec) {
    if constexpr (!std::is_same_v<Transport, tcp::socket>) {
      if (ec.category() == net::error::get_ssl_category()) {
        const long verify = SSL_get_verify_result(ws_.next_layer().next_layer().native_handle());
        if (verify != X509_V_OK) {
          return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
        }
      }
    }
    return ec.message();
  }

  std::shared_ptr<ssl::context> tls_context_;  // outlives the stream built on it
  net::steady_timer timer_;                    // the connect deadline
  std::shared_ptr<net::steady_timer> wake_;    // wakes the resolve wait
  websocket::stream<NoCloseStream<Transport>> ws_;
  beast::flat_buffer buffer_;
  std::function<void()> observer_;  // told of Ping and Pong frames
  bool armed_ = false;  // the connect deadline still applies
  bool timed_out_ = false;
  bool close_received_ = false;
  bool dropped_ = false;
  bool finished_ = false;  // a read reported the end of the connection
};

using PlainConnection = Connection<tcp::socket>;
using TlsConnection = Connection<ssl::stream<tcp::socket>>;

}  // namespace

net::awaitable<Result<std::shared_ptr<WsConnection>>> WsConnection::connect(std::string url,
                                                                            Duration timeout) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error().context("websocket connect failed");
  const net::any_io_executor executor = co_await net::this_coro::executor;
  try {
    if (!target->tls) {
      auto connection = std::make_shared<PlainConnection>(executor);
      Status st = co_await connection->open(*target, deadline);
      if (!st) co_return std::move(st).error();
      co_return std::shared_ptr<WsConnection>(std::move(connection));
    }
    auto ctx = platform::tls_client_context();
    if (!ctx) co_return std::move(ctx).error().context("websocket connect failed");
    auto connection = std::make_shared<TlsConnection>(executor, *ctx);
    Status st = co_await connection->open(*target, deadline);
    if (!st) co_return std::move(st).error();
    co_return std::shared_ptr<WsConnection>(std::move(connection));
  } catch (const std::exception& e) {
    co_return Error("websocket connect failed", {e.what()});
  }
}

}  // namespace velloc::node::ws
