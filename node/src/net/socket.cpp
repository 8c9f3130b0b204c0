#include "node/src/net/socket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <utility>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <fmt/format.h>

#include "platform/sockets.h"
#include "platform/tls.h"

namespace velloc::node::transport {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {
constexpr auto kNever = Clock::time_point::max();
}  // namespace

Clock::time_point deadline_after(Clock::time_point now, std::optional<Duration> d) {
  if (!d) return kNever;
  if (*d <= Duration::zero()) return now;
  if (*d >= kNever - now) return kNever;
  return now + *d;
}

void Socket::TlsDeleter::operator()(TlsStream* stream) const { delete stream; }

std::shared_ptr<Socket> Socket::create(const net::any_io_executor& executor) {
  return std::shared_ptr<Socket>(new Socket(executor));
}

Socket::Socket(const net::any_io_executor& executor)
    : tcp_(executor), timer_(executor), wake_(std::make_shared<net::steady_timer>(executor, kNever)) {}

Socket::~Socket() {
  // The TLS stream refers to the TCP socket: it goes first.
  tls_.reset();
  close();
}

void Socket::close() {
  error_code ignored;
  tcp_.shutdown(tcp::socket::shutdown_both, ignored);
  tcp_.close(ignored);
  wake_->cancel();
}

std::size_t Socket::try_write_some(net::const_buffer bytes, error_code& ec) {
  if (tls_) {
    ec = net::error::would_block;
    return 0;
  }
  // Asio's asynchronous operations keep their own non-blocking state; this only makes the
  // synchronous send return instead of waiting.
  if (!tcp_.non_blocking()) {
    tcp_.non_blocking(true, ec);
    if (ec) return 0;
  }
  return tcp_.write_some(bytes, ec);
}

void Socket::cancel() {
  cancelled_ = true;
  close();
}

Socket::CancelHook::CancelHook(net::cancellation_slot slot, std::shared_ptr<Socket> socket)
    : socket_(std::move(socket)) {
  socket_->slot_ = slot;
  socket_->hook();
}

Socket::CancelHook::~CancelHook() {
  if (socket_->slot_.is_connected()) socket_->slot_.clear();
  socket_->slot_ = net::cancellation_slot();
}

void Socket::hook() {
  if (!slot_.is_connected()) return;
  slot_.assign([weak = weak_from_this()](net::cancellation_type) {
    if (auto self = weak.lock()) self->cancel();
  });
}

// The one timer. A deadline moved later leaves the pending wait alone: on_timer finds the
// deadline not yet reached and waits again for the new time. Only a deadline earlier than the
// pending wait re-arms it now.
void Socket::set(Clock::time_point& deadline, Clock::time_point t) {
  deadline = t;
  if (expired_ != Expiry::none) return;
  const Clock::time_point next = std::min({total_, connect_, idle_});
  if (next < armed_at_) arm(next);
}

void Socket::arm(Clock::time_point at) {
  armed_at_ = at;
  const std::uint64_t generation = ++generation_;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), generation](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer(generation);
  });
}

void Socket::on_timer(std::uint64_t generation) {
  // A completion that was already queued when the timer was re-armed is stale.
  if (generation != generation_ || expired_ != Expiry::none) return;
  armed_at_ = kNever;
  const Clock::time_point next = std::min({total_, connect_, idle_});
  if (next == kNever) return;
  if (Clock::now() < next) {
    arm(next);
    return;
  }
  // The earliest deadline is the one that ran out; at a tie the total one counts.
  expired_ = total_ == next ? Expiry::total : connect_ == next ? Expiry::connect : Expiry::idle;
  close();
}

Error Socket::failure(std::string_view what, const error_code& ec, std::string_view cause) const {
  if (cancelled_) return Error(ErrorCode::cancelled, "request cancelled");
  switch (expired_) {
    case Expiry::total: return Error(ErrorCode::timed_out, "request timed out");
    case Expiry::connect: return Error(ErrorCode::timed_out, std::string(what), {"connect timed out"});
    case Expiry::idle: return Error(ErrorCode::timed_out, std::string(what), {"idle time-out"});
    case Expiry::none: break;
  }
  return Error(code_of(ec), std::string(what), {cause.empty() ? describe(ec) : std::string(cause)});
}

std::string Socket::describe(const error_code& ec) const {
  if (ec.category() == net::error::get_ssl_category() && tls_) {
    const long verify = SSL_get_verify_result(tls_->native_handle());
    if (verify != X509_V_OK) {
      return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    }
  }
  return ec.message();
}

net::awaitable<Result<std::vector<tcp::endpoint>>> Socket::resolve(const std::string& host,
                                                                   std::uint16_t port) {
  error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

  // Asio's resolver runs getaddrinfo on a private thread and cannot be interrupted: wait on a
  // timer that its completion (or close(): a deadline or a cancellation) wakes instead, so
  // this wait ends at once whatever the resolver does.
  struct Outcome {
    bool done = false;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto outcome = std::make_shared<Outcome>();
  auto resolver = std::make_shared<tcp::resolver>(get_executor());
  auto wake = wake_;
  resolver->async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service,
      [outcome, wake, resolver](const error_code& rec, const tcp::resolver::results_type& results) {
        outcome->done = true;
        outcome->ec = rec;
        for (const auto& entry : results) outcome->endpoints.push_back(entry.endpoint());
        wake->cancel();
      });
  hook();
  auto [wait_ec] = co_await wake_->async_wait(op());
  (void)wait_ec;
  const std::string what = fmt::format("resolving {}", host);
  if (!outcome->done) {
    resolver->cancel();
    co_return failure(what, net::error::operation_aborted, "interrupted");
  }
  if (cancelled_) co_return Error(ErrorCode::cancelled, "request cancelled");
  if (outcome->ec) co_return Error(what, {outcome->ec.message()});
  if (outcome->endpoints.empty()) co_return Error(what, {"no addresses"});
  co_return std::move(outcome->endpoints);
}

net::awaitable<Status> Socket::connect(const std::string& host, std::uint16_t port) {
  auto endpoints = co_await resolve(host, port);
  if (!endpoints) co_return std::move(endpoints).error();
  const std::string what = fmt::format("connecting to {}:{}", host, port);
  error_code last;
  for (const tcp::endpoint& endpoint : *endpoints) {
    if (cancelled_ || expired_ != Expiry::none) break;
    error_code ec;
    tcp_.close(ec);
    tcp_.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    // Asio opens sockets without SOCK_CLOEXEC; child processes must never inherit one.
    if (Status st = platform::set_socket_uninheritable(static_cast<std::uintptr_t>(tcp_.native_handle()));
        !st) {
      co_return Error(what, {st.error().one_line()});
    }
    tcp_.set_option(tcp::no_delay(true), ec);
    hook();
    auto [cec] = co_await tcp_.async_connect(endpoint, op());
    if (!cec) co_return Status();
    last = cec;
  }
  if (cancelled_ || expired_ != Expiry::none) co_return failure(what, last);
  co_return Error(what, {last.message()});
}

net::awaitable<Status> Socket::start_tls(const std::string& host, bool host_is_ip) {
  const std::string what = fmt::format("TLS handshake with {}", host);
  auto ctx = platform::tls_client_context();
  if (!ctx) co_return std::move(ctx).error();
  tls_context_ = *ctx;
  tls_.reset(new TlsStream(tcp_, *tls_context_));
  SSL* handle = tls_->native_handle();
  if (host_is_ip) {
    // Literal addresses are checked against the certificate's IP entries and get no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1) {
      co_return Error(what, {"cannot verify this address"});
    }
  } else {
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 || SSL_set1_host(handle, host.c_str()) != 1) {
      co_return Error(what, {"cannot verify this host name"});
    }
  }
  tls_->set_verify_mode(ssl::verify_peer);
  hook();
  auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, op());
  if (ec) co_return failure(what, ec);
  co_return Status();
}

}  // namespace velloc::node::transport
