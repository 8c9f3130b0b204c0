// Every Beast instantiation of the agent's HTTP client lives here, so that no other
// translation unit pays for them; the connection itself is node/src/net's socket.
#include "node/src/backend/http_client.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ssl/stream.hpp>  // the socket's stream operations need the TLS type
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "node/src/backend/http_proxy.h"
#include "node/src/net/socket.h"
#include "node/src/net/target.h"
#include "platform/runtime.h"

namespace velloc::node::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using transport::Clock;
using transport::Expiry;
using transport::Target;
using boost::system::error_code;

namespace {

// Body reads start at kMinRead bytes and double, up to kMaxRead, while reads fill them; reads
// that use little halve them again. A token stream (a few hundred bytes now and then) keeps
// a few KiB per connection; a backend that floods gets 64 KiB reads.
constexpr std::size_t kMinRead = 4 * 1024;
constexpr std::size_t kMaxRead = 64 * 1024;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

constexpr transport::Schemes kSchemes{"http", "https"};

bool has_bad_char(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

namespace detail {

// One connection and the exchange on it. All of it runs on one executor (the caller's).
class Connection {
 public:
  Connection(const net::any_io_executor& ex, Clock::time_point total_deadline)
      : socket_(transport::Socket::create(ex)) {
    socket_->set_total_deadline(total_deadline);
  }

  ~Connection() { close(); }

  const std::shared_ptr<transport::Socket>& socket() const { return socket_; }
  void close() { socket_->close(); }
  void cancel() { socket_->cancel(); }
  bool cancelled() const { return socket_->cancelled(); }

  // Sets up the connection to `target`, through `proxy` when given, under the connect
  // deadline.
  net::awaitable<Status> open(const Target& target, const std::optional<Proxy>& proxy,
                              std::optional<Duration> connect_timeout) {
    socket_->set_connect_deadline(transport::deadline_after(Clock::now(), connect_timeout));
    const std::string& host = proxy ? proxy->host : target.host;
    const std::uint16_t port = proxy ? proxy->port : target.port;
    Status st = co_await socket_->connect(host, port);
    if (st && proxy && target.tls) st = co_await open_tunnel(target, *proxy);
    if (st && target.tls) st = co_await socket_->start_tls(target.host, target.host_is_ip);
    socket_->set_connect_deadline(Clock::time_point::max());
    co_return st;
  }

  net::awaitable<Status> write_request(const Request& request, const Target& target,
                                       const std::optional<Proxy>& proxy) {
    const bool via_proxy = proxy && !target.tls;
    bhttp::request<bhttp::string_body> req(
        request.method == Method::post ? bhttp::verb::post : bhttp::verb::get,
        via_proxy ? fmt::format("http://{}{}", target.authority, target.resource) : target.resource, 11);
    req.set(bhttp::field::host, target.authority);
    bool has_accept = false;
    for (const Header& h : request.headers) {
      if (h.name.empty() || has_bad_char(h.name) || has_bad_char(h.value)) {
        co_return Error(fmt::format("invalid header \"{}\"", h.name));
      }
      if (text::ascii_iequals(h.name, "host") || text::ascii_iequals(h.name, "content-length") ||
          text::ascii_iequals(h.name, "transfer-encoding")) {
        continue;
      }
      if (text::ascii_iequals(h.name, "accept")) has_accept = true;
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
    socket_->hook();
    auto [ec, n] = co_await bhttp::async_write(*socket_, req, transport::op());
    (void)n;
    if (ec) co_return socket_->failure("sending request", ec);
    co_return Status();
  }

  // Reads the next final response head (interim 1xx heads are skipped).
  net::awaitable<Status> read_head() {
    for (;;) {
      parser_.emplace();
      parser_->body_limit(boost::none);
      parser_->header_limit(kHeaderLimit);
      socket_->hook();
      auto [ec, n] = co_await bhttp::async_read_header(*socket_, buffer_, *parser_, transport::op());
      (void)n;
      if (ec == bhttp::error::end_of_stream) {
        co_return socket_->failure("reading response head", ec,
                                   "connection closed before the response head");
      }
      if (ec) co_return socket_->failure("reading response head", ec);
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
    if (now >= socket_->total_deadline()) co_return fail_body(Error(ErrorCode::timed_out, "request timed out"));
    // The idle deadline covers this wait only: the time between two reads is the caller's.
    socket_->set_idle_deadline(transport::deadline_after(now, idle_timeout));
    struct EndWait {
      transport::Socket& socket;
      ~EndWait() { socket.set_idle_deadline(Clock::time_point::max()); }
    } end_wait{*socket_};
    size_read_buffers();
    // One parser step may consume only a chunk header and yield no body bytes: keep reading,
    // under the same deadline, until bytes or the end arrive.
    for (;;) {
      auto& body = parser_->get().body();
      body.data = chunk_.get();
      body.size = chunk_size_;
      body.more = true;
      error_code ec = co_await body_step();
      const std::size_t got = chunk_size_ - parser_->get().body().size;
      last_got_ = got;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (!socket_->cancelled() && socket_->expiry() == Expiry::idle) {
          broken_ = Error("reading response body", {"idle time-out"});
          close();
          co_return BodyPiece{BodyPiece::Kind::idle_timeout, {}};
        }
        Error error = ec == bhttp::error::partial_message
                          ? socket_->failure("reading response body", ec,
                                             "connection closed before the end of the body")
                          : socket_->failure("reading response body", ec);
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

 private:
  // One step of the body: parses everything the read buffer holds into the body buffer, and
  // reads from the socket only when that gave no body bytes and no end. Beast's
  // http::async_read_some stops after every chunk header and every chunk body, and a stop on
  // bytes already read completes through a post: with an event per chunk, that was a round
  // of the event loop per event, and the events of one socket read handed out one by one.
  // Errors as Beast's: need_buffer (the body buffer is full), end_of_stream (the connection
  // ended before any of the response), partial_message (it ended within the body),
  // header_limit (a chunk header or the trailer over kHeaderLimit).
  net::awaitable<error_code> body_step() {
    const std::size_t room = parser_->get().body().size;
    error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec || used == 0) break;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || parser_->is_done() || parser_->get().body().size != room) co_return ec;
    // What is left unparsed is part of a chunk header or of the trailer (body bytes go to the
    // body buffer, which has room): bounded like the head, not by what the server sends.
    if (buffer_.size() >= kHeaderLimit) co_return bhttp::error::header_limit;
    socket_->hook();
    auto [rec, n] = co_await socket_->async_read_some(buffer_.prepare(beast::read_size(buffer_, kMaxRead)),
                                                       transport::op());
    buffer_.commit(n);
    if (rec != net::error::eof) co_return rec;  // bytes read: the caller's next step parses them
    if (!parser_->got_some()) co_return bhttp::error::end_of_stream;
    parser_->put_eof(ec);
    co_return ec;
  }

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

  Error fail_body(Error error) {
    broken_ = error;
    close();
    return error;
  }

  net::awaitable<Status> open_tunnel(const Target& target, const Proxy& proxy) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, target.host_port, 11);
    req.set(bhttp::field::host, target.host_port);
    if (!proxy.authorization.empty()) req.set(bhttp::field::proxy_authorization, proxy.authorization);
    const std::string what = fmt::format("proxy CONNECT to {}", target.host_port);
    socket_->hook();
    auto [wec, wn] = co_await bhttp::async_write(*socket_, req, transport::op());
    (void)wn;
    if (wec) co_return socket_->failure(what, wec);
    // A CONNECT answer has no body; the tunnel's first byte belongs to TLS.
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.skip(true);
    socket_->hook();
    auto [rec, rn] = co_await bhttp::async_read_header(*socket_, buffer_, parser, transport::op());
    (void)rn;
    if (rec) co_return socket_->failure(what, rec);
    const unsigned status = parser.get().result_int();
    if (!is_success(status)) co_return Error(what, {fmt::format("proxy answered {}", status_text(status))});
    buffer_.consume(buffer_.size());
    co_return Status();
  }

  std::shared_ptr<transport::Socket> socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::unique_ptr<char[]> chunk_;  // the body bytes of the latest read, chunk_size_ bytes
  std::size_t chunk_size_ = 0;
  std::size_t read_size_ = kMinRead;  // what the next read asks for
  std::size_t last_got_ = 0;          // body bytes the latest read gave
  bool done_ = false;
  std::optional<Error> broken_;  // every later body read returns it
};

}  // namespace detail

namespace {

using detail::Connection;

// Removes every header named (in any letter case) in `names`.
void strip_headers(std::vector<Header>& headers, std::span<const std::string_view> names) {
  std::erase_if(headers, [names](const Header& h) {
    return std::any_of(names.begin(), names.end(), [&h](std::string_view n) { return text::ascii_iequals(h.name, n); });
  });
}

// Dropped on a redirect that leaves the origin.
constexpr std::array<std::string_view, 4> kCredentialHeaders = {"authorization", "cookie", "proxy-authorization",
                                                               "www-authenticate"};
// Dropped with the body when a redirect turns the request into a GET.
constexpr std::array<std::string_view, 4> kBodyHeaders = {"content-type", "content-encoding", "content-language",
                                                         "content-location"};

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
  const Clock::time_point total_deadline = transport::deadline_after(Clock::now(), request.timeout);
  const net::any_io_executor executor = co_await net::this_coro::executor;
  net::cancellation_state cancel_state = co_await net::this_coro::cancellation_state;

  std::string current = request.url;
  Request hop = std::move(request);
  for (int redirects = 0;; ++redirects) {
    auto target = transport::parse_target(current, kSchemes);
    if (!target) co_return std::move(target).error().context(context);
    auto proxy =
        co_await select_request_proxy(ProxyEnvironment::from_process(), current, target->tls ? "https" : "http",
                                      target->host, rt::blocking_pool_of(executor));
    if (!proxy) co_return std::move(proxy).error().context(context);

    auto connection = std::make_shared<Connection>(executor, total_deadline);
    transport::Socket::CancelHook hook(cancel_state.slot(), connection->socket());
    if (cancel_state.cancelled() != net::cancellation_type::none) connection->cancel();
    if (connection->cancelled()) co_return Error(ErrorCode::cancelled, "request cancelled").context(context);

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
    auto base = urls::parse_uri(current);
    auto reference = urls::parse_uri_reference(*location);
    urls::url next;
    if (!base || !reference || urls::resolve(*base, *reference, next).has_error()) {
      co_return Error(fmt::format("invalid redirect location \"{}\"", *location)).context(context);
    }
    next.remove_fragment();
    auto next_target = transport::parse_target(next.buffer(), kSchemes);
    if (!next_target || next_target->host != target->host || next_target->port != target->port) {
      strip_headers(hop.headers, kCredentialHeaders);
    }
    if (hop.method == Method::post && status != 307 && status != 308) {
      hop.method = Method::get;
      hop.body.clear();
      strip_headers(hop.headers, kBodyHeaders);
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
    if (e.code() == net::error::operation_aborted) co_return Error(ErrorCode::cancelled, "request cancelled").context(context);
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
    transport::Socket::CancelHook hook(cancel_state.slot(), connection->socket());
    if (cancel_state.cancelled() != net::cancellation_type::none) connection->cancel();
    if (connection->cancelled()) co_return Error(ErrorCode::cancelled, "request cancelled");
    co_return co_await connection->read_some(idle_timeout);
  } catch (const boost::system::system_error& e) {
    connection->cancel();
    if (e.code() == net::error::operation_aborted) co_return Error(ErrorCode::cancelled, "request cancelled");
    co_return Error("reading response body", {e.what()});
  } catch (const std::exception& e) {
    connection->cancel();
    co_return Error("reading response body", {e.what()});
  }
}

net::awaitable<Result<std::string>> Response::read_all() {
  std::string body;
  const BodySink append = [&body](std::string_view bytes) {
    body.append(bytes);
    return Status();
  };
  if (Status read = co_await read_to(append); !read) co_return std::move(read).error();
  co_return body;
}

net::awaitable<Status> Response::read_to(const BodySink& sink) {
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return std::move(piece).error();
    if (piece->kind != BodyPiece::Kind::data) co_return Status();
    if (Status taken = sink(piece->bytes); !taken) {
      close();
      co_return taken;
    }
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

net::awaitable<void> look_up_proxy(std::string url) {
  auto target = transport::parse_target(url, kSchemes);
  if (!target) co_return;
  (void)co_await select_request_proxy(ProxyEnvironment::from_process(), url, target->tls ? "https" : "http",
                                      target->host, rt::blocking_pool_of(co_await net::this_coro::executor));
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
