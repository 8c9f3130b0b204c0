// The agent's HTTP/1.1 client, for everything it fetches: the backend's OpenAI-compatible API,
// the coordinator's health page and the llama.cpp downloads. One request per connection, over
// TCP or TLS, with connect, total and per-read idle time-outs, redirects, environment proxies
// and bodies read as a stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace velloc::node::http {

namespace net = boost::asio;

// Time-outs are steady-clock durations; nullopt means "no time-out of our own".
using Duration = std::chrono::steady_clock::duration;

// Whole seconds / milliseconds as a Duration. Values the clock cannot hold (a configured
// u64 maximum, say) saturate to Duration::max(), which never expires; deadlines computed from
// it saturate too, so no setting can overflow the clock.
Duration saturating_seconds(std::uint64_t seconds);
Duration saturating_milliseconds(std::uint64_t milliseconds);

// Redirects followed per request; one more fails the send with "too many redirects".
inline constexpr int kMaxRedirects = 10;

enum class Method { get, post };

// "GET" or "POST".
std::string_view method_name(Method method);

// The context put on a failed send: "GET {}" / "POST {}" with the URL exactly as it was handed
// to `send`.
std::string request_context(Method method, std::string_view url);

struct Header {
  std::string name;
  std::string value;
};

// The value of the first header named `name` (ASCII case-insensitive), or nullopt.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

// The reason phrase registered with IANA for `status` ("Not Found"), or "" when none is.
std::string_view reason_phrase(unsigned status);

// The three-digit status, a blank and its registered reason phrase ("404 Not Found"), or
// "<unknown status code>" after the blank when the code has none ("599 <unknown status code>").
std::string status_text(unsigned status);

// True for 200 to 299.
inline bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The error of a 4xx / 5xx answer that has no better handling at the caller:
// "HTTP status client error (404 Not Found) for url (URL)", "server error" for 5xx.
Error status_error(unsigned status, std::string_view url);

struct Request {
  Method method = Method::get;
  // An absolute "http://" or "https://" URL (scheme case-insensitive). Its fragment is not
  // sent. Anything Boost.URL does not parse as a URI fails the send.
  std::string url;
  // Sent as given, in order. Host and (for POST) Content-Length are the client's own; a
  // header whose name or value holds CR, LF or NUL fails the send. "Accept: */*" is added
  // when no Accept header is given. No User-Agent, no compression.
  std::vector<Header> headers;
  // The POST body, sent with Content-Length. A GET sends no body.
  std::string body;
  // Bounds the setting-up of each connection: name resolution, TCP connect (each address in
  // turn), a proxy's CONNECT and the TLS handshake. nullopt: the system's own limits only.
  std::optional<Duration> connect_timeout;
  // Bounds the whole exchange from the call of `send`: connecting, redirects, the request,
  // the response head and the reading of the whole body (a streamed body too). Once it has
  // run out, the next body read fails with "request timed out", even if data is buffered.
  std::optional<Duration> timeout;
};

namespace detail {
class Connection;
}
class ResponseBuilder;

// What one body read gave.
struct BodyPiece {
  enum class Kind {
    data,          // `bytes` holds the next bytes of the body (never empty)
    end,           // the body is complete; the connection is closed
    idle_timeout,  // nothing arrived within the read's idle time-out; the connection is closed
  };
  Kind kind = Kind::end;
  // Valid until the next call on the Response or its destruction.
  std::string_view bytes;
};

// Takes the next bytes of a body, in order; an error it returns ends the read.
using BodySink = std::function<Status(std::string_view bytes)>;

// A response head and the stream of its body. Move-only; destroying it closes the connection
// (the server sees it closed). It must be used on the executor that ran `send`.
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  unsigned status() const { return status_; }
  bool success() const { return is_success(status_); }
  // status_text(status()).
  std::string status_text() const;
  // The URL that gave this response: the request URL, or the last redirect target.
  const std::string& url() const { return url_; }
  // Every header of the head, in order, names as the server wrote them.
  const std::vector<Header>& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers_, name);
  }

  // Waits for the next bytes of the body, as soon as any arrive: one socket read at a time on
  // a parser without body limit, so pieces come as the server sends them, never batched.
  // `idle_timeout` starts a fresh timer for this wait (nullopt: none); the request's total
  // time-out applies as well. Fails with "request timed out" (total time-out),
  // "request cancelled", or "reading response body" with the cause (connection lost, body cut
  // short, bad framing). After a failure or an idle time-out every later read fails again.
  net::awaitable<Result<BodyPiece>> read_some(std::optional<Duration> idle_timeout = std::nullopt);

  // Reads the rest of the body into memory (no limit but the request's total time-out).
  // Fails as `read_some` does.
  net::awaitable<Result<std::string>> read_all();

  // Reads the rest of the body as read_all does, but hands each piece to `sink` as it
  // arrives instead of holding it, so a body of any size takes one read's memory. Fails as
  // `read_some` does, or with the sink's own error unchanged, after which the connection is
  // closed. `sink` must outlive the wait.
  net::awaitable<Status> read_to(const BodySink& sink);

  // Reads until `max_bytes` bytes of the body (or its end) are in hand and returns at most
  // that many, so an endless body cannot grow memory. The connection is closed afterwards.
  // For an error body shown as its first n characters, ask for prefix_bytes_for_chars(n):
  // no charset takes more than four bytes per character, plus a byte-order mark.
  net::awaitable<Result<std::string>> read_prefix(std::size_t max_bytes);

  // Closes the connection now; later reads fail.
  void close();

 private:
  friend class ResponseBuilder;

  unsigned status_ = 0;
  std::string url_;
  std::vector<Header> headers_;
  std::shared_ptr<detail::Connection> connection_;
};

constexpr std::size_t prefix_bytes_for_chars(std::size_t chars) { return 4 * chars + 4; }

// Sends `request` and waits for the response head (interim 1xx heads are skipped; 301, 302,
// 303, 307 and 308 with a Location are followed, at most kMaxRedirects times: 301/302/303
// turn a POST into a bodiless GET, and headers carrying credentials are dropped when the
// target's host or port changes). Any status comes back as a Response; judging it is the
// caller's. Proxies come from the environment at each call, else from the system's settings,
// whose automatic configuration runs on the blocking pool of the Runtime that runs the caller
// (see http_proxy.h); https through a proxy uses CONNECT. https verifies the peer against the system's trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured) and the URL's host name or address, with SNI.
//
// Every failure before a response head (invalid URL or header, proxy setting, resolution,
// connect, connect time-out, TLS, sending, the total time-out, too many redirects,
// cancellation) comes back with the context request_context(method, url) over the cause.
//
// Runs on the awaiting coroutine's executor, which must run one handler at a time (a strand
// or a single-threaded io_context). Every wait reacts to that coroutine's cancellation slot
// (co_spawn with bind_cancellation_slot; terminal cancellation): the wait stops at once, the
// socket is closed and the call completes with "request cancelled". The same holds for every
// read on the Response. Sockets are close-on-exec, with TCP_NODELAY.
net::awaitable<Result<Response>> send(Request request);

// Chooses the proxy that a request to `url` would take now, as `send` does, and drops the
// choice. A look-up of the system's automatic proxy configuration that this runs is kept for a
// while (http_proxy.h), so that a `send` right after finds it and the time it takes is the
// exchange's alone: for the latency probe. A URL that `send` would refuse does nothing.
net::awaitable<void> look_up_proxy(std::string url);

// A response read whole.
struct FetchedResponse {
  unsigned status = 0;
  std::string url;  // as Response::url
  std::vector<Header> headers;
  std::string body;
};

// `send`, then `read_all`, whatever the status. A failed send has the context of `send`; a
// failed body read comes back as `read_some` gives it, without context.
net::awaitable<Result<FetchedResponse>> fetch(Request request);

}  // namespace velloc::node::http
