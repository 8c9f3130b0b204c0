// The transport under the agent's HTTP and WebSocket clients: one TCP connection, TLS on it
// when asked, one deadline timer and a cancellation hook. Plain Asio; the TLS stream is only
// declared here, so OpenSSL's headers stay in socket.cpp and in the two Beast files that do
// I/O through the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.h"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
class context;
}  // namespace boost::asio::ssl

namespace velloc::node::transport {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// `now` + `d`, saturating at Clock::time_point::max() (which never expires); a zero or
// negative `d` gives `now`, nullopt gives max().
Clock::time_point deadline_after(Clock::time_point now, std::optional<Duration> d);

// The completion token for every operation on a Socket from a coroutine: the result as a
// tuple, and no cancellation slot. The socket's own hook (Socket::CancelHook), installed on the
// coroutine's slot, closes the socket instead: a composed operation can sit between two inner
// operations when a cancellation arrives, and a per-operation cancellation would then be lost;
// a closed socket never is.
inline auto op() {
  return net::bind_cancellation_slot(net::cancellation_slot(), net::as_tuple(net::use_awaitable));
}

// Which deadline closed the socket.
enum class Expiry : std::uint8_t { none, connect, total, idle };

// One connection, owned through a shared_ptr (the timer's handler and the cancellation hook
// hold it weakly). Every call must come from the executor it was created on, which runs one
// handler at a time (a strand or a single-threaded io_context).
//
// Deadlines: the total deadline bounds everything; the connect deadline the setting-up; the
// idle deadline the current wait for data. The socket keeps one timer for all three, armed at
// the earliest: moving a deadline later touches no timer (the expiry re-arms for the new time
// when it comes), so a deadline renewed on every read costs a clock read and a store. When a
// deadline runs out, the socket is closed, which ends whatever operation is pending on it and
// fails every later one; expiry() tells which it was.
//
// The socket is an Asio stream (async_read_some, async_write_some) over TLS once start_tls has
// begun and over TCP before; the stream operations need the full TLS type, so only a file that
// includes <boost/asio/ssl/stream.hpp> may use them.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using executor_type = tcp::socket::executor_type;
  using TlsStream = net::ssl::stream<tcp::socket&>;

  static std::shared_ptr<Socket> create(const net::any_io_executor& executor);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }

  // Deadlines; Clock::time_point::max() clears one.
  void set_total_deadline(Clock::time_point t) { set(total_, t); }
  void set_connect_deadline(Clock::time_point t) { set(connect_, t); }
  void set_idle_deadline(Clock::time_point t) { set(idle_, t); }
  Clock::time_point total_deadline() const { return total_; }

  // What closed the socket: a deadline (none while none has run out) or cancel().
  Expiry expiry() const { return expired_; }
  bool cancelled() const { return cancelled_; }

  // Makes `slot` (the calling coroutine's cancellation slot) cancel this socket for the life of
  // the guard. Asio clears that slot whenever an awaited operation completes, so hook() must be
  // called again before every operation; a slot that is not connected is ignored.
  class CancelHook {
   public:
    CancelHook(net::cancellation_slot slot, std::shared_ptr<Socket> socket);
    ~CancelHook();
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

   private:
    std::shared_ptr<Socket> socket_;
  };
  void hook();

  // Name resolution (an address literal needs none) and TCP connect to each address in turn,
  // under the current deadlines. Sockets are close-on-exec, with TCP_NODELAY. Fails with
  // "resolving {host}" or "connecting to {host}:{port}" over the cause, or as failure() says.
  net::awaitable<Status> connect(const std::string& host, std::uint16_t port);

  // TLS client handshake against the system's trust store (platform/tls.h): the peer's
  // certificate is verified, and so is `host`: a name against the certificate's names, with
  // SNI; an address literal against its IP entries, without SNI. Fails with
  // "TLS handshake with {host}" over the cause (a certificate that fails verification shows as
  // "certificate verify failed: {reason}"), or with the TLS set-up error.
  net::awaitable<Status> start_tls(const std::string& host, bool host_is_ip);

  // The error for an operation that failed with `ec`: cancellation gives "request cancelled",
  // the total deadline "request timed out", the connect and idle deadlines `what` over
  // "connect timed out" and "idle time-out"; otherwise `what` over `cause`, or over the text
  // of `ec` when `cause` is empty.
  Error failure(std::string_view what, const boost::system::error_code& ec,
                std::string_view cause = {}) const;

  // The text of `ec`; for a TLS error after a failed certificate check, the check's reason.
  std::string describe(const boost::system::error_code& ec) const;

  // Closes the socket now (no TLS close_notify): pending operations end with an error.
  // Idempotent.
  void close();
  // close(), remembered as a cancellation.
  void cancel();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return async_some<true>(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return async_some<false>(buffers, std::forward<Token>(token));
  }

  // One send of what the connection takes now, without waiting: the bytes written, or 0 with
  // `ec` set (would_block when the send buffer is full). Plain TCP only: over TLS nothing is
  // written and `ec` is would_block, since the TLS stream must go through its asynchronous
  // operations. Never mixed with an asynchronous write in progress.
  std::size_t try_write_some(net::const_buffer bytes, boost::system::error_code& ec);

 private:
  explicit Socket(const net::any_io_executor& executor);

  // The TLS stream as a type that depends on `Dependent`, so that the stream operations are
  // only checked where they are used, with the full type in sight.
  template <class Dependent, class T = TlsStream>
  T* tls_stream() {
    return static_cast<T*>(tls_.get());
  }

  template <bool Read, class Buffers, class Token>
  auto async_some(const Buffers& buffers, Token&& token) {
    return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto start = [&](auto& stream) {
            if constexpr (Read) {
              stream.async_read_some(b, std::move(handler));
            } else {
              stream.async_write_some(b, std::move(handler));
            }
          };
          if (auto* tls = tls_stream<Buffers>()) {
            start(*tls);
          } else {
            start(tcp_);
          }
        },
        token, buffers);
  }

  void set(Clock::time_point& deadline, Clock::time_point t);
  void arm(Clock::time_point at);
  void on_timer(std::uint64_t generation);
  net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, std::uint16_t port);

  struct TlsDeleter {
    void operator()(TlsStream* stream) const;
  };

  tcp::socket tcp_;
  std::shared_ptr<net::ssl::context> tls_context_;  // outlives the stream built on it
  std::unique_ptr<TlsStream, TlsDeleter> tls_;
  net::steady_timer timer_;
  std::shared_ptr<net::steady_timer> wake_;  // wakes the resolve wait
  Clock::time_point total_ = Clock::time_point::max();
  Clock::time_point connect_ = Clock::time_point::max();
  Clock::time_point idle_ = Clock::time_point::max();
  Clock::time_point armed_at_ = Clock::time_point::max();  // of the pending timer wait
  std::uint64_t generation_ = 0;  // tells a superseded timer completion apart
  net::cancellation_slot slot_;   // the current caller's, while a CancelHook lives
  Expiry expired_ = Expiry::none;
  bool cancelled_ = false;
};

}  // namespace velloc::node::transport
