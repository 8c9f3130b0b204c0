// Every Beast and Asio SSL instantiation of the agent's HTTP client lives here, so that no
// other translation unit pays for them.
#include "node/src/backend/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <memory>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "node/src/backend/http_proxy.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace velloc::node::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// Body reads start at kMinRead bytes and double, up to kMaxRead, while reads fill them; reads
// that use little halve them again. A token stream (a few hundred bytes now and then) keeps
// a few KiB per connection; a backend that floods gets 64 KiB reads.
constexpr std::size_t kMinRead = 4 * 1024;
constexpr std::size_t kMaxRead = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

Clock::time_point deadline_after(Clock::time_point now, std::optional<Duration> d) {
  if (!d) return Clock::time_point::max();
  if (*d <= Duration::zero()) return now;
  if (*d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + *d;
}

// Every operation is started without the coroutine's cancellation slot: the connection's own
// hook (installed on that slot for the duration of a call) closes the socket instead. A
// composed Beast operation can sit between two inner operations when a cancellation arrives,
// and a per-operation cancellation would then be lost; a closed socket never is.
auto op() {
  return net::bind_cancellation_slot(net::cancellation_slot(), net::as_tuple(net::use_awaitable));
}

bool has_bad_char(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Where one request goes, from its URL.
struct Target {
  bool https = false;
  std::string host;         // name, or address literal (IPv6 without brackets)
  bool host_is_ip = false;
  std::uint16_t port = 0;
  std::string authority;    // host[:port], the port only when not the default (Host header)
  std::string tunnel;       // host:port, always with the port (CONNECT's authority-form)
  std::string origin_form;  // path and query, "/" when empty
  std::string absolute_form;
};

Result<Target> parse_target(const urls::url_view& u) {
  Target t;
  if (iequals(u.scheme(), "http")) {
    t.https = false;
  } else if (iequals(u.scheme(), "https")) {
    t.https = true;
  } else {
    return Error(fmt::format("unsupported URL scheme \"{}\"", std::string(u.scheme())));
  }
  const std::uint16_t default_port = t.https ? 443 : 80;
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
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    const auto n = u.port_number();
    if (n == 0) return Error("invalid port in URL");
    t.port = n;
  }
  t.tunnel = fmt::format("{}:{}", bracketed, t.port);
  t.authority = t.port == default_port ? bracketed : t.tunnel;
  t.origin_form = std::string(u.encoded_path());
  if (t.origin_form.empty()) t.origin_form = "/";
  if (u.has_query()) t.origin_form += "?" + std::string(u.encoded_query());
  t.absolute_form = fmt::format("{}://{}{}", t.https ? "https" : "http", t.authority, t.origin_form);
  return t;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

// One connection and the exchange on it. Shared with the watchdog timer's handler and the
// cancellation hook, which hold it weakly; all of it runs on one executor (the caller's).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class Expiry { none, connect, total, idle };

  Connection(const net::any_io_executor& ex, Clock::time_point total_deadline)
      : executor_(ex),
        socket_(ex),
        timer_(ex),
        wake_(std::make_shared<net::steady_timer>(ex, Clock::time_point::max())),
        total_deadline_(total_deadline) {}

  ~Connection() { close(); }

  // Runs `f` on the stream in use: the TLS stream once the handshake has begun, else the socket.
  template <class F>
  auto with_stream(F&& f) {
    if (tls_) return f(*tls_);
    return f(socket_);
  }

  // Makes the calling coroutine's cancellation slot cancel this connection for the life of
  // the guard. Asio clears that slot whenever an awaited operation completes, so arm() puts
  // the hook back before every operation.
  class CancelHook {
   public:
    CancelHook(net::cancellation_slot slot, const std::shared_ptr<Connection>& c) : connection_(c) {
      connection_->slot_ = slot;
      connection_->install_hook();
    }
    ~CancelHook() {
      if (connection_->slot_.is_connected()) connection_->slot_.clear();
      connection_->slot_ = net::cancellation_slot();
    }
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;

   private:
    std::shared_ptr<Connection> connection_;
  };

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_->cancel();
  }

  void cancel() {
    cancelled_ = true;
    close();
  }

  bool cancelled() const { return cancelled_; }

  // Sets up the connection to `target`, through `proxy` when given.
  net::awaitable<Status> open(const Target& target, const std::optional<Proxy>& proxy,
                              std::optional<Duration> connect_timeout) {
    const Clock::time_point connect_deadline = deadline_after(Clock::now(), connect_timeout);
    if (connect_deadline < total_deadline_) {
      deadline_ = connect_deadline;
      deadline_kind_ = Expiry::connect;
    } else {
      deadline_ = total_deadline_;
      deadline_kind_ = Expiry::total;
    }
    const std::string& host = proxy ? proxy->host : target.host;
    const std::uint16_t port = proxy ? proxy->port : target.port;
    auto endpoints = co_await resolve(host, port);
    if (!endpoints) co_return std::move(endpoints).error();
    Status connected = co_await connect(*endpoints, host, port);
    if (!connected) co_return connected;
    if (proxy && target.https) {
      Status tunnel = co_await open_tunnel(target, *proxy);
      if (!tunnel) co_return tunnel;
    }
    if (target.https) {
      Status tls = co_await handshake(target);
      if (!tls) co_return tls;
    }
    deadline_ = total_deadline_;
    deadline_kind_ = Expiry::total;
    co_return Status();
  }

  net::awaitable<Status> write_request(const Request& request, const Target& target,
                                       const std::optional<Proxy>& proxy) {
    const bool via_proxy = proxy && !target.https;
    bhttp::request<bhttp::string_body> req(
        request.method == Method::post ? bhttp::verb::post : bhttp::verb::get,
        via_proxy ? target.absolute_form : target.origin_form, 11);
    req.set(bhttp::field::host, target.authority);
    bool has_accept = false;
    for (const Header& h : request.headers) {
      if (h.name.empty() || has_bad_char(h.name) || has_bad_char(h.value)) {
        co_return Error(fmt::format("invalid header \"{}\"", h.name));
      }
      if (iequals(h.name, "host") || iequals(h.name, "content-length") ||
          iequals(h.name, "transfer-encoding")) {
        continue;
      }
      if (iequals(h.name, "accept")) has_accept = true;
      req.insert(h.name, h.value);
    }
    if (!has_accept) req.set(bhttp::field::accept, "*/*");
    if (via_proxy && !proxy->authorization.empty()) {
      req.set(bhttp::field::proxy_authorization, proxy->authorization);
    }
    if (request.method == Method::post) {
      req.body() = request.body;
      req.prepare_payload();
    }
    arm();
    auto [ec, n] = co_await with_stream(
        [&](auto& stream) { return bhttp::async_write(stream, req, op()); });
    disarm();
    (void)n;
    if (ec) co_return failure("sending request", ec);
    co_return Status();
  }

  // Reads the next final response head (interim 1xx heads are skipped).
  net::awaitable<Status> read_head() {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(kHeaderLimit);
      arm();
      auto [ec, n] = co_await with_stream(
          [&](auto& stream) { return bhttp::async_read_header(stream, buffer_, *parser_, op()); });
      disarm();
      (void)n;
      if (ec == bhttp::error::end_of_stream) {
        co_return failure("reading response head", ec, "connection closed before the response head");
      }
      if (ec) co_return failure("reading response head", ec);
      const unsigned status = parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;
      co_return Status();
    }
  }

  unsigned status() const { return parser_->get().result_int(); }

  std::vector<Header> headers() const {
    std::vector<Header> out;
    for (const auto& field : parser_->get()) {
      out.push_back(Header{std::string(field.name_string()), std::string(field.value())});
    }
    return out;
  }

  net::awaitable<Result<BodyPiece>> read_some(std::optional<Duration> idle_timeout) {
    if (broken_) co_return *broken_;
    if (done_) co_return BodyPiece{BodyPiece::Kind::end, {}};
    if (parser_->is_done()) {
      done_ = true;
      close();
      co_return BodyPiece{BodyPiece::Kind::end, {}};
    }
    const Clock::time_point now = Clock::now();
    if (now >= total_deadline_) co_return fail_body(Error("request timed out"));
    const Clock::time_point idle_deadline = deadline_after(now, idle_timeout);
    if (idle_deadline < total_deadline_) {
      deadline_ = idle_deadline;
      deadline_kind_ = Expiry::idle;
    } else {
      deadline_ = total_deadline_;
      deadline_kind_ = Expiry::total;
    }
    size_read_buffers();
    // One parser step may consume only a chunk header and yield no body bytes: keep reading,
    // under the same deadline, until bytes or the end arrive.
    for (;;) {
      auto& body = parser_->get().body();
      body.data = chunk_.get();
      body.size = chunk_size_;
      body.more = true;
      arm();
      auto [ec, n] = co_await with_stream(
          [&](auto& stream) { return bhttp::async_read_some(stream, buffer_, *parser_, op()); });
      disarm();
      (void)n;
      const std::size_t got = chunk_size_ - parser_->get().body().size;
      last_got_ = got;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (!cancelled_ && expired_ == Expiry::idle) {
          broken_ = Error("reading response body", {"idle time-out"});
          close();
          co_return BodyPiece{BodyPiece::Kind::idle_timeout, {}};
        }
        Error error = ec == bhttp::error::partial_message
                          ? failure("reading response body", ec,
                                    "connection closed before the end of the body")
                          : failure("reading response body", ec);
        if (got > 0) {
          // Hand out what arrived; the failure is the next read's.
          broken_ = std::move(error);
          close();
          co_return BodyPiece{BodyPiece::Kind::data, std::string_view(chunk_.get(), got)};
        }
        co_return fail_body(std::move(error));
      }
      if (got > 0) co_return BodyPiece{BodyPiece::Kind::data, std::string_view(chunk_.get(), got)};
      if (parser_->is_done()) {
        done_ = true;
        close();
        co_return BodyPiece{BodyPiece::Kind::end, {}};
      }
    }
  }

  Clock::time_point total_deadline() const { return total_deadline_; }

 private:
  // Sizes the body buffer and the read buffer for the next read from what the last one got.
  // The last piece handed out lives in chunk_ only until this next call, so both may be
  // replaced here.
  void size_read_buffers() {
    std::size_t want = read_size_;
    if (chunk_ && last_got_ >= read_size_ / 4 * 3) {
      want = std::min(kMaxRead, read_size_ * 2);
    } else if (chunk_ && last_got_ < read_size_ / 8) {
      want = std::max(kMinRead, read_size_ / 2);
    }
    if (chunk_ && want == chunk_size_) return;
    read_size_ = want;
    chunk_size_ = want;
    chunk_ = std::make_unique_for_overwrite<char[]>(want);
    // Beast sizes each socket read by the read buffer's spare capacity, so it follows the
    // body buffer; a shrink gives the memory back once nothing unparsed is held.
    if (buffer_.capacity() > want && buffer_.size() == 0) buffer_.shrink_to_fit();
    if (buffer_.capacity() < want) buffer_.reserve(want);
  }

  // Starts the watchdog for the next operation: at the current deadline it closes the socket,
  // which ends whatever operation is pending (or starts next) on it.
  void install_hook() {
    if (!slot_.is_connected()) return;
    slot_.assign([weak = weak_from_this()](net::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    });
  }

  void arm() {
    install_hook();
    expired_ = Expiry::none;
    ++generation_;
    if (deadline_ == Clock::time_point::max()) return;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this(), gen = generation_, kind = deadline_kind_](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->generation_ != gen) return;
      self->expired_ = kind;
      self->close();
    });
  }

  void disarm() {
    ++generation_;
    timer_.cancel();
  }

  // The error for a failed operation: cancellation and time-outs take precedence over the
  // error code they caused.
  Error failure(std::string_view what, const error_code& ec, std::string_view cause = {}) {
    if (cancelled_) return Error("request cancelled");
    if (expired_ == Expiry::total) return Error("request timed out");
    if (expired_ == Expiry::connect) return Error(std::string(what), {"connect timed out"});
    if (expired_ == Expiry::idle) return Error(std::string(what), {"idle time-out"});
    return Error(std::string(what), {cause.empty() ? describe(ec) : std::string(cause)});
  }

  std::string describe(const error_code& ec) {
    if (ec.category() == net::error::get_ssl_category() && tls_) {
      const long verify = SSL_get_verify_result(tls_->native_handle());
      if (verify != X509_V_OK) {
        return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
      }
    }
    return ec.message();
  }

  Error fail_body(Error error) {
    broken_ = error;
    close();
    return error;
  }

  net::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                             std::uint16_t port) {
    error_code ec;
    const auto address = net::ip::make_address(host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};

    // Asio's resolver runs getaddrinfo on a private thread and cannot be interrupted: wait on
    // a timer that its completion (or a time-out or cancellation) wakes instead, so this wait
    // ends at once whatever the resolver does.
    struct Outcome {
      bool done = false;
      error_code ec;
      std::vector<tcp::endpoint> endpoints;
    };
    auto outcome = std::make_shared<Outcome>();
    auto resolver = std::make_shared<tcp::resolver>(executor_);
    auto wake = wake_;
    resolver->async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        [outcome, wake, resolver](const error_code& rec, const tcp::resolver::results_type& results) {
          outcome->done = true;
          outcome->ec = rec;
          for (const auto& entry : results) outcome->endpoints.push_back(entry.endpoint());
          wake->cancel();
        });
    arm();
    auto [wait_ec] = co_await wake_->async_wait(op());
    disarm();
    (void)wait_ec;
    if (!outcome->done) {
      resolver->cancel();
      co_return failure(fmt::format("resolving {}", host), net::error::operation_aborted);
    }
    if (cancelled_) co_return Error("request cancelled");
    if (outcome->ec) co_return Error(fmt::format("resolving {}", host), {outcome->ec.message()});
    if (outcome->endpoints.empty()) co_return Error(fmt::format("resolving {}", host), {"no addresses"});
    co_return std::move(outcome->endpoints);
  }

  net::awaitable<Status> connect(const std::vector<tcp::endpoint>& endpoints, const std::string& host,
                                 std::uint16_t port) {
    const std::string what = fmt::format("connecting to {}:{}", host, port);
    error_code last;
    for (const tcp::endpoint& endpoint : endpoints) {
      if (cancelled_ || expired_ != Expiry::none) break;
      error_code ec;
      socket_.close(ec);
      socket_.open(endpoint.protocol(), ec);
      if (ec) {
        last = ec;
        continue;
      }
      // Asio opens sockets without SOCK_CLOEXEC; child processes must never inherit one.
      if (Status st = platform::set_socket_uninheritable(
              static_cast<std::uintptr_t>(socket_.native_handle()));
          !st) {
        co_return Error(what, {st.error().one_line()});
      }
      socket_.set_option(tcp::no_delay(true), ec);
      arm();
      auto [cec] = co_await socket_.async_connect(endpoint, op());
      disarm();
      if (!cec) co_return Status();
      last = cec;
      if (cancelled_ || expired_ != Expiry::none) co_return failure(what, cec);
    }
    if (cancelled_ || expired_ != Expiry::none) co_return failure(what, last);
    co_return Error(what, {last.message()});
  }

  net::awaitable<Status> open_tunnel(const Target& target, const Proxy& proxy) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, target.tunnel, 11);
    req.set(bhttp::field::host, target.tunnel);
    if (!proxy.authorization.empty()) req.set(bhttp::field::proxy_authorization, proxy.authorization);
    const std::string what = fmt::format("proxy CONNECT to {}", target.tunnel);
    arm();
    auto [wec, wn] = co_await bhttp::async_write(socket_, req, op());
    disarm();
    (void)wn;
    if (wec) co_return failure(what, wec);
    // A CONNECT answer has no body; the tunnel's first byte belongs to TLS.
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    arm();
    auto [rec, rn] = co_await bhttp::async_read_header(socket_, buffer_, parser, op());
    disarm();
    (void)rn;
    if (rec) co_return failure(what, rec);
    const unsigned status = parser.get().result_int();
    if (!is_success(status)) co_return Error(what, {fmt::format("proxy answered {}", status_text(status))});
    buffer_.consume(buffer_.size());
    co_return Status();
  }

  net::awaitable<Status> handshake(const Target& target) {
    const std::string what = fmt::format("TLS handshake with {}", target.host);
    auto ctx = platform::tls_client_context();
    if (!ctx) co_return std::move(ctx).error();
    tls_context_ = *ctx;
    tls_.emplace(socket_, *tls_context_);
    SSL* ssl = tls_->native_handle();
    if (target.host_is_ip) {
      // Literal addresses are checked against the certificate's IP entries and get no SNI.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
        co_return Error(what, {"cannot verify this address"});
      }
    } else {
      if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 ||
          SSL_set1_host(ssl, target.host.c_str()) != 1) {
        co_return Error(what, {"cannot verify this host name"});
      }
    }
    tls_->set_verify_mode(ssl::verify_peer);
    arm();
    auto [ec] = co_await tls_->async_handshake(ssl::stream_base::client, op());
    disarm();
    if (ec) co_return failure(what, ec);
    co_return Status();
  }

  net::any_io_executor executor_;
  tcp::socket socket_;
  std::shared_ptr<ssl::context> tls_context_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;  // the body bytes of the latest read, chunk_size_ bytes
  std::size_t chunk_size_ = 0;
  std::size_t read_size_ = kMinRead;  // what the next read asks for
  std::size_t last_got_ = 0;          // body bytes the latest read gave

  net::steady_timer timer_;                  // the watchdog
  std::shared_ptr<net::steady_timer> wake_;  // wakes the resolve wait
  std::uint64_t generation_ = 0;             // tells the watchdog's stale completions apart
  Clock::time_point total_deadline_;
  Clock::time_point deadline_ = Clock::time_point::max();  // of the next operation
  Expiry deadline_kind_ = Expiry::total;
  Expiry expired_ = Expiry::none;  // what the watchdog fired for during this operation
  net::cancellation_slot slot_;  // the current caller's, while a call runs
  bool cancelled_ = false;
  bool done_ = false;
  std::optional<Error> broken_;  // every later body read returns it
};

}  // namespace detail

namespace {

using detail::Connection;

// Drops credentials on a redirect that leaves the origin.
void strip_credentials(std::vector<Header>& headers) {
  std::erase_if(headers, [](const Header& h) {
    return iequals(h.name, "authorization") || iequals(h.name, "cookie") ||
           iequals(h.name, "proxy-authorization") || iequals(h.name, "www-authenticate");
  });
}

void strip_body_headers(std::vector<Header>& headers) {
  std::erase_if(headers, [](const Header& h) {
    return iequals(h.name, "content-type") || iequals(h.name, "content-encoding") ||
           iequals(h.name, "content-language") || iequals(h.name, "content-location");
  });
}

}  // namespace

// Builds Responses; Connection is the Response's friend.
class ResponseBuilder {
 public:
  static Response make(unsigned status, std::string url, std::vector<Header> headers,
                       std::shared_ptr<Connection> connection);
};

namespace {

net::awaitable<Result<Response>> send_unguarded(Request request) {
  const std::string context = request_context(request.method, request.url);
  const Clock::time_point total_deadline = deadline_after(Clock::now(), request.timeout);
  const net::any_io_executor executor = co_await net::this_coro::executor;
  net::cancellation_state cancel_state = co_await net::this_coro::cancellation_state;

  std::string current = request.url;
  Request hop = std::move(request);
  for (int redirects = 0;; ++redirects) {
    auto parsed = urls::parse_uri(current);
    if (!parsed) co_return Error("invalid URL", {parsed.error().message()}).context(context);
    auto target = parse_target(*parsed);
    if (!target) co_return std::move(target).error().context("invalid URL").context(context);
    auto proxy = select_request_proxy(ProxyEnvironment::from_process(), current,
                                      target->https ? "https" : "http", target->host);
    if (!proxy) co_return std::move(proxy).error().context(context);

    auto connection = std::make_shared<Connection>(executor, total_deadline);
    Connection::CancelHook hook(cancel_state.slot(), connection);
    if (cancel_state.cancelled() != net::cancellation_type::none) connection->cancel();
    if (connection->cancelled()) co_return Error("request cancelled").context(context);

    Status st = co_await connection->open(*target, *proxy, hop.connect_timeout);
    if (st) st = co_await connection->write_request(hop, *target, *proxy);
    if (st) st = co_await connection->read_head();
    if (!st) co_return std::move(st).error().context(context);

    const unsigned status = connection->status();
    std::vector<Header> headers = connection->headers();
    const auto location = find_header(headers, "location");
    if (!is_redirect(status) || !location) {
      co_return ResponseBuilder::make(status, current, std::move(headers), std::move(connection));
    }
    if (redirects == kMaxRedirects) {
      co_return Error(fmt::format("too many redirects (more than {})", kMaxRedirects)).context(context);
    }
    auto reference = urls::parse_uri_reference(*location);
    urls::url next;
    if (!reference || urls::resolve(*parsed, *reference, next).has_error()) {
      co_return Error(fmt::format("invalid redirect location \"{}\"", *location)).context(context);
    }
    next.remove_fragment();
    auto next_target = parse_target(next);
    if (!next_target || next_target->host != target->host || next_target->port != target->port) {
      strip_credentials(hop.headers);
    }
    if (hop.method == Method::post && status != 307 && status != 308) {
      hop.method = Method::get;
      hop.body.clear();
      strip_body_headers(hop.headers);
    }
    current = std::string(next.buffer());
  }
}

}  // namespace

Response ResponseBuilder::make(unsigned status, std::string url, std::vector<Header> headers,
                               std::shared_ptr<Connection> connection) {
  Response r;
  r.status_ = status;
  r.url_ = std::move(url);
  r.headers_ = std::move(headers);
  r.connection_ = std::move(connection);
  return r;
}

net::awaitable<Result<Response>> send(Request request) {
  const std::string context = request_context(request.method, request.url);
  try {
    co_return co_await send_unguarded(std::move(request));
  } catch (const boost::system::system_error& e) {
    // A cancellation seen by a co_await (Asio throws when the coroutine is cancelled between
    // two operations) or any other library failure.
    if (e.code() == net::error::operation_aborted) co_return Error("request cancelled").context(context);
    co_return Error(e.what()).context(context);
  } catch (const std::exception& e) {
    co_return Error(e.what()).context(context);
  }
}

Response::Response() = default;
Response::~Response() { close(); }
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    close();
    status_ = other.status_;
    url_ = std::move(other.url_);
    headers_ = std::move(other.headers_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void Response::close() {
  if (connection_) connection_->close();
}

net::awaitable<Result<BodyPiece>> Response::read_some(std::optional<Duration> idle_timeout) {
  if (!connection_) co_return Error("reading response body", {"no connection"});
  std::shared_ptr<Connection> connection = connection_;
  try {
    net::cancellation_state cancel_state = co_await net::this_coro::cancellation_state;
    Connection::CancelHook hook(cancel_state.slot(), connection);
    if (cancel_state.cancelled() != net::cancellation_type::none) connection->cancel();
    if (connection->cancelled()) co_return Error("request cancelled");
    co_return co_await connection->read_some(idle_timeout);
  } catch (const boost::system::system_error& e) {
    connection->cancel();
    if (e.code() == net::error::operation_aborted) co_return Error("request cancelled");
    co_return Error("reading response body", {e.what()});
  } catch (const std::exception& e) {
    connection->cancel();
    co_return Error("reading response body", {e.what()});
  }
}

net::awaitable<Result<std::string>> Response::read_all() {
  std::string body;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::move(piece).error();
    if (piece->kind != BodyPiece::Kind::data) co_return body;
    body.append(piece->bytes);
  }
}

net::awaitable<Result<std::string>> Response::read_prefix(std::size_t max_bytes) {
  std::string body;
  while (body.size() < max_bytes) {
    auto piece = co_await read_some();
    if (!piece) co_return std::move(piece).error();
    if (piece->kind != BodyPiece::Kind::data) break;
    body.append(piece->bytes.substr(0, max_bytes - body.size()));
  }
  close();
  co_return body;
}

net::awaitable<Result<FetchedResponse>> fetch(Request request) {
  auto response = co_await send(std::move(request));
  if (!response) co_return std::move(response).error();
  auto body = co_await response->read_all();
  if (!body) co_return std::move(body).error();
  FetchedResponse out;
  out.status = response->status();
  out.url = response->url();
  out.headers = response->headers();
  out.body = std::move(body).value();
  co_return out;
}

}  // namespace velloc::node::http
