/*
 * A scripted HTTP and HTTPS server and a forwarding proxy, both on loopback with their own
 * io_context thread, for use by tests. FakeBackend reads one request per connection (head, then a
 * Content-Length or chunked body), records it under a mutex and notifies waiters, then picks a
 * Reply from the handler or the routes and plays its pieces with delays, gates and hangs. A
 * watcher coroutine reads from each connection in parallel, so that a client leaving early is
 * counted and wakes any wait. Gate lets a test release held pieces from any thread by posting
 * timer cancels to the waiting connections. FakeProxy records each request line and proxy
 * authorization, connects to one fixed upstream port, answers CONNECT with 200, and then copies
 * bytes both ways.
 */
#include "node/tests/support/fake_backend.h"

#include <openssl/ssl.h>

#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/text.h"

namespace velloc::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as the first tuple element instead of being thrown, so every coroutine here
// checks its own error code.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Strips spaces and tabs from both ends and a trailing carriage return, e.g. " text/plain\r"
// becomes "text/plain".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns the first header whose name matches ignoring ASCII case; later duplicates are ignored.
std::optional<std::string> find(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Listens on 127.0.0.1 at `wanted_port` (0: one the system picks), runs the server's accept loop on a
// thread of its own and gives the port. `Impl` is a fake server's state: its io_context, acceptor, thread
// and accept loop.
template <class Impl>
std::uint16_t serve_on_loopback(Impl& impl, std::uint16_t wanted_port) {
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), wanted_port);
  impl.acceptor.open(endpoint.protocol());
  // Lets a fixed wanted_port be bound again right after an earlier server on it closed.
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  // Read back after binding, so a wanted port of 0 turns into the real one.
  const std::uint16_t port = impl.acceptor.local_endpoint().port();
  // Spawned before the thread starts, so run() has work and does not return at once.
  net::co_spawn(impl.io, impl.accept_loop(), net::detached);
  impl.thread = std::thread([&impl] { impl.io.run(); });
  return port;
}

// Splits a request head (without the blank line) into the request line and its headers.
bool parse_head(std::string_view head, std::string& line, Headers& headers) {
  // Without any CRLF the whole head is the request line and there are no headers, e.g. "GET /
  // HTTP/1.1\r\nHost: a" gives line "GET / HTTP/1.1" and {Host, "a"}.
  size_t pos = head.find("\r\n");
  line = std::string(head.substr(0, pos));
  while (pos != std::string_view::npos) {
    const size_t start = pos + 2;
    pos = head.find("\r\n", start);
    // The last field runs to the end of the head.
    std::string_view field = head.substr(start, pos == std::string_view::npos ? head.npos : pos - start);
    if (field.empty()) continue;
    const size_t colon = field.find(':');
    // One field without a colon rejects the whole head, and the caller drops the connection.
    if (colon == std::string_view::npos) return false;
    headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

std::string path_of(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const size_t slash = target.find('/', scheme + 3);
    return slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  }
  return std::string(target);
}

// Per-connection state shared by the reply player and the close watcher.
struct ConnState {
  // Both timers start at the maximum time point, so a wait that sets no new expiry parks until a
  // cancel.
  explicit ConnState(const net::any_io_executor& ex)
      : wait_timer(ex, net::steady_timer::time_point::max()),
        watcher_timer(ex, net::steady_timer::time_point::max()) {}
  net::steady_timer wait_timer;     // delays, gates and hangs; cancelled when the client leaves
  net::steady_timer watcher_timer;  // cancelled when the watcher has ended
  // Set by the watcher when the client ends the connection before the reply is finished.
  bool client_closed = false;
  // Set by handle after play, so the read error caused by the server's own close is not counted as
  // the client leaving.
  bool finished = false;
  bool watcher_done = false;
};

}  // namespace

// Shared through shared_ptr by every Gate copy and by the connections waiting on it.
struct Gate::State {
  std::mutex mutex;
  bool open = false;
  std::vector<std::function<void()>> wakers;

  // Registers `wake` unless the gate is already open (then returns true and drops it).
  bool open_or_register(std::function<void()> wake) {
    // Checking and registering under the same lock as open() means a waker is never added after
    // open() has taken the list.
    std::lock_guard lock(mutex);
    if (open) return true;
    wakers.push_back(std::move(wake));
    return false;
  }
};

Gate::Gate() : state_(std::make_shared<State>()) {}

void Gate::open() {
  // Wakers are swapped out under the lock and called outside it; a second open() finds an empty
  // list and wakes nothing.
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    wakers.swap(state_->wakers);
  }
  for (auto& wake : wakers) wake();
}

bool Gate::is_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// One piece holding the whole body, with no delay or gate.
Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces.push_back(Piece{std::move(body), {}, {}});
  return r;
}

Reply Reply::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// No pieces, so the body is empty.
Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::event_stream(std::vector<Piece> pieces) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  // Each piece becomes one chunk on the wire.
  r.framing = Framing::chunked;
  r.pieces = std::move(pieces);
  return r;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return find(headers, name);
}

struct FakeBackend::Impl {
  // Declared before io, so it is destroyed after it, since members go in reverse order.
  std::optional<ssl::context> tls;  // outlives the io_context's pending connections
  net::io_context io;
  // Wakers hold only a weak_ptr to this; it is reset in the destructor.
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // gates opened later wake nothing
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;  // guards everything below
  // Notified whenever requests or closed_by_client grow.
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> requests;
  std::size_t closed_by_client = 0;
  std::size_t connections = 0;
  Handler handler;
  std::vector<std::tuple<std::string, std::string, Reply>> routes;

  // A set handler overrides all routes; it is copied under the lock and called outside it, so it
  // may call back into FakeBackend. Otherwise the first route with an exact method and path match
  // wins, else a 404 "no route".
  Reply pick(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      h = handler;
      if (!h) {
        for (const auto& [method, path, reply] : routes) {
          if (method == req.method && path == req.path) return reply;
        }
      }
    }
    if (h) return h(req);
    return Reply::text(404, "no route");
  }

  // Any accept error, including a closed acceptor, ends the loop. Connections are counted before
  // any request is read, so one that sends nothing still counts.
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      net::co_spawn(io, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    if (!tls) {
      co_await handle(socket, socket.lowest_layer(), std::string());
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    // A failed handshake drops the connection without recording anything.
    if (ec) co_return;
    // g++ 12 miscompiles a conditional expression inside a co_await's arguments: build the
    // name first.
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    std::string sni;
    // SNI stays empty when the client sent no server name.
    if (name != nullptr) sni = name;
    co_await handle(stream, stream.lowest_layer(), std::move(sni));
  }

  template <class Stream>
  static net::awaitable<bool> write(Stream& stream, std::string_view bytes) {
    auto [ec, n] = co_await net::async_write(stream, net::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    co_return !ec;
  }

  template <class Stream>
  net::awaitable<void> handle(Stream& stream, tcp::socket::lowest_layer_type& raw, std::string sni) {
    std::string buf;
    // n includes the blank-line terminator, hence n - 4; bytes read past the head stay in buf as
    // the start of the body.
    auto [ec, n] = co_await net::async_read_until(stream, net::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    RecordedRequest req;
    req.sni = std::move(sni);
    std::string line;
    if (!parse_head(std::string_view(buf).substr(0, n - 4), line, req.headers)) co_return;
    buf.erase(0, n);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 + 1);
    // A request line without two spaces closes the connection without recording it.
    if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = path_of(req.target);

    // Content-Length is checked first and wins over Transfer-Encoding. E.g. want 10 with 4 bytes
    // already buffered reads exactly 6 more; bytes past want are dropped.
    if (auto length = req.header("content-length")) {
      const size_t want = std::stoul(*length);
      if (buf.size() < want) {
        auto [rec, rn] = co_await net::async_read(stream, net::dynamic_buffer(buf),
                                                  net::transfer_exactly(want - buf.size()), kTuple);
        (void)rn;
        if (rec) co_return;
      }
      req.body = buf.substr(0, want);
    } else if (auto te = req.header("transfer-encoding"); te && text::ascii_iequals(*te, "chunked")) {
      // Each chunk is a hex size line, the data and a CRLF; "5\r\nhello\r\n0\r\n\r\n" gives body
      // "hello". After the zero chunk only its CRLF is consumed, so trailers are not read.
      for (;;) {
        auto [cec, cn] = co_await net::async_read_until(stream, net::dynamic_buffer(buf), "\r\n", kTuple);
        if (cec) co_return;
        // Parsing stops at the first non-hex character, so "a;ext" reads as 10.
        const size_t size = std::stoul(buf.substr(0, cn), nullptr, 16);
        buf.erase(0, cn);
        if (buf.size() < size + 2) {
          auto [rec, rn] = co_await net::async_read(stream, net::dynamic_buffer(buf),
                                                    net::transfer_exactly(size + 2 - buf.size()), kTuple);
          (void)rn;
          if (rec) co_return;
        }
        req.body += buf.substr(0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before the reply is chosen, so wait_for_requests can return while the reply is
      // still being played.
      requests.push_back(req);
    }
    changed.notify_all();

    const Reply reply = pick(req);
    auto conn = std::make_shared<ConnState>(stream.get_executor());
    // The watcher runs alongside play and shares conn with it.
    net::co_spawn(io, watch(stream, conn), net::detached);
    co_await play(stream, conn, reply);
    // Set before closing, so the watcher's resulting read error is not taken for the client
    // leaving.
    conn->finished = true;
    error_code ignored;
    // The send shutdown ends a close-delimited body; it is skipped when the client is already
    // gone.
    if (!conn->client_closed) raw.shutdown(tcp::socket::shutdown_send, ignored);
    raw.close(ignored);
    // The watcher's read refers to `stream`: let it end before the stream goes.
    while (!conn->watcher_done) co_await conn->watcher_timer.async_wait(kTuple);
  }

  // Reads until the client closes; that is how a client's abandoned request shows.
  template <class Stream>
  net::awaitable<void> watch(Stream& stream, std::shared_ptr<ConnState> conn) {
    // Bytes the client sends after its request are read and discarded.
    std::array<char, 4096> scratch;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(net::buffer(scratch), kTuple);
      (void)n;
      if (ec) break;
    }
    if (!conn->finished) {
      conn->client_closed = true;
      {
        std::lock_guard lock(mutex);
        ++closed_by_client;
      }
      changed.notify_all();
      // Wakes a hang, a delay or a gate wait so that play can stop.
      conn->wait_timer.cancel();
    }
    conn->watcher_done = true;
    conn->watcher_timer.cancel();
  }

  // Waits for the client to leave (or the server to stop).
  static net::awaitable<void> hang(std::shared_ptr<ConnState> conn) {
    // Re-arms after every wake, since a gate's cancel can wake it before the client has left.
    while (!conn->client_closed) {
      conn->wait_timer.expires_at(net::steady_timer::time_point::max());
      co_await conn->wait_timer.async_wait(kTuple);
    }
  }

  // Applies the delay first, then the gate; gives false once the client has left, which stops
  // play. A client leaving also cuts the delay short.
  net::awaitable<bool> wait_piece(const std::shared_ptr<ConnState>& conn, const Piece& piece) {
    if (piece.delay.count() > 0 && !conn->client_closed) {
      conn->wait_timer.expires_after(piece.delay);
      co_await conn->wait_timer.async_wait(kTuple);
    }
    if (piece.gate) {
      auto state = piece.gate->state_;
      while (!conn->client_closed) {
        std::weak_ptr<ConnState> weak = conn;
        std::weak_ptr<int> running = alive;
        auto ex = conn->wait_timer.get_executor();
        // Returns true when the gate is already open, ending the wait at once.
        if (state->open_or_register([weak, running, ex] {
              // The backend is being torn down, so nothing is posted.
              if (running.expired()) return;
              // open() may run on any thread, so the cancel is posted to the connection's
              // executor; the weak_ptr skips connections that have already ended.
              net::post(ex, [weak] {
                if (auto c = weak.lock()) c->wait_timer.cancel();
              });
            })) {
          break;
        }
        // After a wake the loop registers again, and an opened gate then returns true.
        conn->wait_timer.expires_at(net::steady_timer::time_point::max());
        co_await conn->wait_timer.async_wait(kTuple);
      }
    }
    co_return !conn->client_closed;
  }

  template <class Stream>
  net::awaitable<void> play(Stream& stream, std::shared_ptr<ConnState> conn, const Reply& reply) {
    // The client gets no bytes at all.
    if (reply.hang_before_head) {
      co_await hang(conn);
      co_return;
    }
    std::size_t total = 0;
    for (const Piece& p : reply.pieces) total += p.bytes.size();
    // The reason phrase defaults to "Scripted".
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status,
                                   reply.reason.empty() ? "Scripted" : reply.reason);
    for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
    switch (reply.framing) {
      case Framing::content_length: {
        std::size_t declared = reply.declared_length.value_or(total);
        // A body that is cut or held back must look unfinished to the client.
        if ((reply.close_mid_body || reply.hang_after_head) && !reply.declared_length) declared = total + 1;
        head += fmt::format("Content-Length: {}\r\n", declared);
        break;
      }
      case Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case Framing::close_delimited:
        // The body ends when handle closes the socket.
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    if (!co_await write(stream, head)) co_return;
    if (reply.hang_after_head) {
      co_await hang(conn);
      co_return;
    }
    for (const Piece& piece : reply.pieces) {
      if (!co_await wait_piece(conn, piece)) co_return;
      if (reply.framing == Framing::chunked) {
        // A zero-size chunk would end the body early, so empty pieces send nothing; their delay
        // and gate still apply.
        if (piece.bytes.empty()) continue;
        // Size in hex, e.g. 26 bytes gives "1a\r\n".
        std::string framed = fmt::format("{:x}\r\n", piece.bytes.size());
        framed += piece.bytes;
        framed += "\r\n";
        if (!co_await write(stream, framed)) co_return;
      } else {
        if (!co_await write(stream, piece.bytes)) co_return;
      }
    }
    // Leaves out the terminating chunk; handle then closes the socket mid-body.
    if (reply.close_mid_body) co_return;
    if (reply.framing == Framing::chunked) co_await write(stream, "0\r\n\r\n");
  }
};

FakeBackend::FakeBackend(std::optional<TlsIdentity> tls, std::uint16_t port)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    // These asio overloads throw on bad PEM, so a broken identity fails in the constructor before
    // any listening.
    impl_->tls->use_certificate_chain(net::buffer(tls->cert_pem));
    impl_->tls->use_private_key(net::buffer(tls->key_pem), ssl::context::pem);
  }
  port_ = serve_on_loopback(*impl_, port);
}

FakeBackend::~FakeBackend() {
  // Stops the accept loop and every connection's coroutines before the thread is joined.
  impl_->io.stop();
  // Only once the server thread, which copies `alive` for every gate it waits on, has ended: a
  // gate opened later then wakes nothing (a ring before this posts to the stopped context).
  impl_->thread.join();
  impl_->alive.reset();
}

// Binds port 0 to learn a free port, then releases it when the acceptor is destroyed on return.
std::uint16_t unused_port() {
  net::io_context io;
  const tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::string FakeBackend::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

void FakeBackend::route(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  // Appended, so an earlier route with the same method and path keeps winning; routes are ignored
  // while a handler is set.
  impl_->routes.emplace_back(std::move(method), std::move(path), std::move(reply));
}

void FakeBackend::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Waits until at least n requests are recorded; false on timeout.
bool FakeBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t FakeBackend::closed_by_client() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_by_client;
}

bool FakeBackend::wait_for_closed_by_client(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed_by_client >= n; });
}

std::size_t FakeBackend::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// ---------------------------------------------------------------------------------------------

struct FakeProxy::Impl {
  // Every connection goes to this loopback port, whatever host the request names.
  std::uint16_t upstream_port = 0;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;  // guards the records
  std::vector<std::string> lines;
  std::vector<std::string> authorizations;

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // The socket is shared, because both pump directions use it.
      net::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))), net::detached);
    }
  }

  // Copies one direction; when reading ends or writing fails it shuts down the other socket's send
  // side, so a half-close passes through.
  static net::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> data(16384);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(net::buffer(data), kTuple);
      if (ec) break;
      auto [wec, wn] = co_await net::async_write(*to, net::buffer(data.data(), n), kTuple);
      (void)wn;
      if (wec) break;
    }
    error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  net::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    std::string buf;
    auto [ec, n] = co_await net::async_read_until(*client, net::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string line;
    Headers headers;
    if (!parse_head(std::string_view(buf).substr(0, n - 4), line, headers)) co_return;
    // Drops the HTTP version, e.g. "CONNECT h:443 HTTP/1.1" gives "CONNECT h:443"; without any
    // space the whole line is kept.
    const size_t sp2 = line.rfind(' ');
    const std::string request_line = line.substr(0, sp2);
    {
      std::lock_guard lock(mutex);
      lines.push_back(request_line);
      // Empty when the header is absent, so lines and authorizations stay aligned by index.
      authorizations.push_back(find(headers, "proxy-authorization").value_or(""));
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await upstream->async_connect(
        tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), upstream_port), kTuple);
    if (cec) {
      // An upstream that cannot be reached gets the client a 502 with an empty body.
      co_await net::async_write(*client, net::buffer(std::string_view("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")), kTuple);
      co_return;
    }
    if (request_line.starts_with("CONNECT ")) {
      static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [wec, wn] = co_await net::async_write(*client, net::buffer(kEstablished), kTuple);
      (void)wn;
      if (wec) co_return;
      // Only a CONNECT head is consumed; any other request's head stays in buf and goes upstream
      // unchanged.
      buf.erase(0, n);
    }
    if (!buf.empty()) {
      auto [wec, wn] = co_await net::async_write(*upstream, net::buffer(buf), kTuple);
      (void)wn;
      if (wec) co_return;
    }
    // Upstream-to-client runs in its own coroutine, client-to-upstream in this one.
    net::co_spawn(io, pump(upstream, client), net::detached);
    co_await pump(client, upstream);
  }
};

FakeProxy::FakeProxy(std::uint16_t upstream_port) : impl_(std::make_unique<Impl>()) {
  impl_->upstream_port = upstream_port;
  // Always listens on a port the system picks.
  port_ = serve_on_loopback(*impl_, 0);
}

FakeProxy::~FakeProxy() {
  // Stops the io_context before joining, so the accept loop and the pumps stop running.
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<std::string> FakeProxy::request_lines() const {
  // In arrival order; index i matches authorizations()[i].
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

std::vector<std::string> FakeProxy::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

}  // namespace velloc::testing
