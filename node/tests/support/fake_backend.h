// Loopback HTTP fixtures for tests: a scripted HTTP/1.1 server (plain or TLS) standing in for
// an OpenAI-compatible backend, and a forwarding HTTP proxy. Both run on 127.0.0.1 with a port
// of the system's choosing, on a thread and io_context of their own; plain Asio, no Beast.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velloc::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A latch the test opens to release a scripted body piece. Thread-safe; opening twice is fine.
class Gate {
 public:
  Gate();
  void open();
  bool is_open() const;

  struct State;  // shared with the server's waiters

 private:
  std::shared_ptr<State> state_;
  friend class FakeBackend;
};

// One piece of a scripted body: sent after `delay`, and after `gate` opens when one is given.
struct Piece {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
};

inline Piece piece(std::string bytes, std::chrono::milliseconds delay = {}, std::shared_ptr<Gate> gate = nullptr) {
  return Piece{std::move(bytes), delay, std::move(gate)};
}

enum class Framing {
  content_length,   // Content-Length: the sum of the pieces (one more when the body is cut
                    // or held back), or `declared_length`
  chunked,          // Transfer-Encoding: chunked, one chunk per non-empty piece
  close_delimited,  // neither: the body ends when the server closes
};

// What the server answers to one request.
struct Reply {
  unsigned status = 200;
  std::string reason;  // empty: "Scripted"
  Headers headers;
  Framing framing = Framing::content_length;
  std::vector<Piece> pieces;
  std::optional<std::size_t> declared_length;  // Content-Length to claim instead of the real one
  bool hang_before_head = false;  // read the request, then send nothing until the client closes
  bool hang_after_head = false;   // send the head, then nothing until the client closes
  bool close_mid_body = false;    // after the pieces, close without ending the body

  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Reply json(unsigned status, std::string body);
  static Reply redirect(unsigned status, std::string location);
  // A chunked "text/event-stream" answer made of `pieces`.
  static Reply event_stream(std::vector<Piece> pieces);
};

// One request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line (origin-form, or absolute-form via a proxy)
  std::string path;    // the target reduced to path and query
  Headers headers;
  std::string body;    // exact bytes (de-chunked if sent chunked)
  std::string sni;     // TLS server name the client sent, when TLS and any

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// A port on 127.0.0.1 that nobody listens on: bound, then released at once.
std::uint16_t unused_port();

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class FakeBackend {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens at once, on `port` (0: one the system picks); with `tls` it speaks HTTPS with that
  // certificate and key.
  explicit FakeBackend(std::optional<TlsIdentity> tls = std::nullopt, std::uint16_t port = 0);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;

  // Answers every request for `method` and `path` (path and query, exact) with `reply`.
  void route(std::string method, std::string path, Reply reply);
  // Answers every request; takes precedence over routes. Runs on the server's thread.
  void set_handler(Handler handler);
  // Unmatched requests get 404 with body "no route".

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests were recorded; false after `timeout`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections that the client closed before the scripted reply had finished.
  std::size_t closed_by_client() const;
  bool wait_for_closed_by_client(std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far.
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A forwarding HTTP proxy: absolute-form requests and CONNECT tunnels both go to
// 127.0.0.1:`upstream_port` whatever host they name, so tests can use any host name.
class FakeProxy {
 public:
  explicit FakeProxy(std::uint16_t upstream_port);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "CONNECT host:443" or "GET http://host/path", one per request seen, in order.
  std::vector<std::string> request_lines() const;
  // The Proxy-Authorization values seen ("" for requests without one), in order.
  std::vector<std::string> authorizations() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace velloc::testing
