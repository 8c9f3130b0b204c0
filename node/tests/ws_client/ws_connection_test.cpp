// The coordinator connection against a WebSocket peer of Beast's on 127.0.0.1, over TCP and
// TLS: the peer runs as a coroutine on the test's own io_context, beside the connection, so
// every exchange is driven by the test thread alone.
#include "node/src/ws_client/ws_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "node/tests/support/run_async.h"
#include "node/tests/support/scoped_env.h"
#include "node/tests/support/test_tls.h"

namespace velloc::node::ws {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The coordinator's end of one connection.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual net::awaitable<void> write(std::string text) = 0;
  // The next message, or nullopt once the connection has ended.
  virtual net::awaitable<std::optional<std::string>> read() = 0;
  // Ends the TCP stream in the peer's sending direction (a FIN, no Close frame, no TLS
  // close_notify), leaving it open for reading.
  virtual void end_sending() = 0;
  // Sends a Ping; its Pong shows in pongs once a read has taken it in.
  virtual net::awaitable<void> ping(std::string payload) = 0;
  // Writes bytes past the WebSocket stream (inside TLS when there is TLS).
  virtual net::awaitable<void> write_raw(std::string bytes) = 0;
  std::vector<std::string> pongs;
  boost::system::error_code last_error;  // of the latest read
};

template <class Next>
class PeerOn final : public Peer {
 public:
  explicit PeerOn(websocket::stream<Next> ws) : ws_(std::move(ws)) {
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
  }

  net::awaitable<void> write(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), kTuple);
    (void)n;
    if (ec) ADD_FAILURE() << "peer write: " << ec.message();
  }
  net::awaitable<std::optional<std::string>> read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
    (void)n;
    last_error = ec;
    if (ec) co_return std::nullopt;
    co_return beast::buffers_to_string(buffer.data());
  }
  net::awaitable<void> ping(std::string payload) override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.c_str()), kTuple);
    if (ec) ADD_FAILURE() << "peer ping: " << ec.message();
  }
  net::awaitable<void> write_raw(std::string bytes) override {
    auto [ec, n] = co_await net::async_write(ws_.next_layer(), net::buffer(bytes), kTuple);
    (void)n;
    if (ec) ADD_FAILURE() << "peer raw write: " << ec.message();
  }
  void end_sending() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  websocket::stream<Next> ws_;
};

using Script = std::function<net::awaitable<void>(Peer&)>;

class WsConnectionTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  // Accepts one connection, upgrades it and runs `script` on it; returns the URL to open.
  std::string serve(Script script) {
    if (tls() && !tls_) {
      const auto id = testing::make_self_signed_identity({"IP:127.0.0.1"});
      trust_ = testing::write_temp_file("ca", id.cert_pem);
      cert_file_.emplace("SSL_CERT_FILE", trust_);
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(id.cert_pem));
      tls_->use_private_key(net::buffer(id.key_pem), ssl::context::pem);
    }
    net::co_spawn(io_, accept_and_run(std::move(script)), net::detached);
    return fmt::format("{}://127.0.0.1:{}/node/ws", tls() ? "wss" : "ws", acceptor_.local_endpoint().port());
  }

  template <class T>
  std::optional<T> run(net::awaitable<T> task, std::chrono::milliseconds timeout = 10s) {
    return testing::run_for(io_, std::move(task), timeout);
  }

  std::shared_ptr<WsConnection> open(const std::string& url) {
    auto connected = run(WsConnection::connect(url, 5s));
    if (!connected) {
      ADD_FAILURE() << "connect did not finish";
      return nullptr;
    }
    if (!connected->ok()) {
      ADD_FAILURE() << connected->error().one_line();
      return nullptr;
    }
    return std::move(connected).value().value();
  }

  void TearDown() override {
    if (!trust_.empty()) std::filesystem::remove(trust_);
  }

  // Before the io_context, whose destruction ends the peer's TLS stream still pending on it.
  std::optional<ssl::context> tls_;
  net::io_context io_;
  bool script_done_ = false;

 private:
  net::awaitable<void> accept_and_run(Script script) {
    auto [aec, socket] = co_await acceptor_.async_accept(kTuple);
    if (aec) co_return;
    if (tls()) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (hec) co_return;
      co_await upgrade_and_run(websocket::stream<ssl::stream<tcp::socket>>(std::move(stream)), script);
    } else {
      co_await upgrade_and_run(websocket::stream<tcp::socket>(std::move(socket)), script);
    }
  }

  template <class Next>
  net::awaitable<void> upgrade_and_run(websocket::stream<Next> ws, const Script& script) {
    auto [ec] = co_await ws.async_accept(kTuple);
    if (ec) co_return;
    PeerOn<Next> peer(std::move(ws));
    co_await script(peer);
    script_done_ = true;
  }

  tcp::acceptor acceptor_{io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::string trust_;
  std::optional<testing::ScopedEnv> cert_file_;
};

INSTANTIATE_TEST_SUITE_P(Transport, WsConnectionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Tcp"; });

// The peer ends its sending side without a Close: the read reports the end of the stream, and a
// message written after it (the session loop may take a queued one first) is no send failure.
TEST_P(WsConnectionTest, WritesAfterThePeersEndOfStreamDoNotFail) {
  const std::string url = serve([](Peer& peer) -> net::awaitable<void> {
    co_await peer.write("bye");
    peer.end_sending();
    while (co_await peer.read()) {
    }
  });
  auto connection = open(url);
  ASSERT_TRUE(connection);
  auto first = run(connection->read());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, FrameKind::text);
  EXPECT_EQ(first->payload, "bye");
  auto end = run(connection->read());
  ASSERT_TRUE(end);
  ASSERT_EQ(end->kind, FrameKind::end_of_stream) << (end->error ? end->error->one_line() : "");
  for (bool more : {false, true}) {
    auto written = run(connection->write_text("late", more));
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->ok()) << written->error().one_line();
  }
  auto flushed = run(connection->flush());
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->ok()) << flushed->error().one_line();
  connection->drop();
}

// Frames written while the peer reads nothing pile up behind a full socket (in the connection's
// send buffer, then in a send that waits); Pings that come meanwhile are answered in the same
// stream. Every frame must arrive whole, once and in order, with each Pong between two frames.
TEST_P(WsConnectionTest, FramesAndPongsSurviveAFullSocket) {
  std::vector<std::string> frames;
  for (int i = 0; i < 400; ++i) {
    const std::size_t size = static_cast<std::size_t>((i * 7919) % (70 * 1024)) + 1;
    std::string text = fmt::format("{}:", i);
    text.resize(size < text.size() ? text.size() : size, static_cast<char>('a' + i % 26));
    frames.push_back(std::move(text));
  }
  std::vector<std::string> received;
  std::vector<std::string> pongs;
  bool peer_read_all = false;
  const std::string url = serve([&](Peer& peer) -> net::awaitable<void> {
    net::steady_timer timer(co_await net::this_coro::executor);
    timer.expires_after(300ms);  // the agent's socket fills up
    co_await timer.async_wait(kTuple);
    for (int i = 0; i < 3; ++i) co_await peer.ping(fmt::format("ping-{}", i));
    timer.expires_after(100ms);
    co_await timer.async_wait(kTuple);
    while (received.size() < frames.size()) {
      auto message = co_await peer.read();
      if (!message) co_return;
      received.push_back(std::move(*message));
    }
    peer_read_all = true;
    // The Pongs came in the stream before the frames that follow them; one more read takes in
    // any still behind the last frame.
    while (peer.pongs.size() < 3) {
      if (!co_await peer.read()) co_return;
    }
    pongs = peer.pongs;
  });
  auto connection = open(url);
  ASSERT_TRUE(connection);
  // As the session does: one read always outstanding, which answers the Pings.
  net::co_spawn(io_, [connection]() -> net::awaitable<void> {
    for (;;) {
      IncomingFrame frame = co_await connection->read();
      if (frame.kind != FrameKind::text && frame.kind != FrameKind::binary) co_return;
    }
  }, net::detached);
  auto writes = [&]() -> net::awaitable<Status> {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Runs of up to five frames, as the session writes what the queue hands over together.
      Status st = co_await connection->write_text(frames[i], i % 5 != 4 && i + 1 < frames.size());
      if (!st) co_return st;
    }
    co_return Status();
  };
  auto written = run(writes(), 20s);
  ASSERT_TRUE(written) << "the writes did not finish";
  EXPECT_TRUE(written->ok()) << written->error().one_line();
  testing::AsyncTask<bool> idle(io_, []() -> net::awaitable<bool> { co_return true; }());
  ASSERT_TRUE(idle.run_until([&] { return script_done_; }, 10s)) << received.size() << " frames read";
  EXPECT_TRUE(peer_read_all);
  EXPECT_EQ(pongs, (std::vector<std::string>{"ping-0", "ping-1", "ping-2"}));
  ASSERT_EQ(received.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_TRUE(received[i] == frames[i]) << "frame " << i;
  connection->drop();
}

// A send stuck behind a peer that reads nothing still ends with the connection: at the peer's
// Close (a clean end, and no Close goes back) or when the session drops the connection.
TEST_P(WsConnectionTest, AStuckSendEndsWithTheConnection) {
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "peer's Close" : "drop");
    bool stuck = false;
    std::optional<boost::system::error_code> peer_end;
    const std::string url = serve([&](Peer& peer) -> net::awaitable<void> {
      net::steady_timer timer(co_await net::this_coro::executor);
      while (!stuck) {
        timer.expires_after(10ms);
        co_await timer.async_wait(kTuple);
      }
      if (by_close) co_await peer.write_raw(std::string("\x88\x02\x03\xe8", 4));  // Close 1000
      while (co_await peer.read()) {
      }
      peer_end = peer.last_error;
    });
    auto connection = open(url);
    ASSERT_TRUE(connection);
    std::optional<IncomingFrame> last;
    net::co_spawn(io_, [connection, &last]() -> net::awaitable<void> {
      for (;;) {
        IncomingFrame frame = co_await connection->read();
        if (frame.kind != FrameKind::text && frame.kind != FrameKind::binary) {
          last = std::move(frame);
          co_return;
        }
      }
    }, net::detached);
    const std::string frame(256 * 1024, 'f');
    for (int i = 0; i < 400 && !stuck; ++i) {
      testing::AsyncTask<Status> one(io_, connection->write_text(frame));
      if (one.run_until_done(200ms)) {
        ASSERT_TRUE(one.has_result() && one.result().ok());
        continue;
      }
      // Waiting for a socket that the peer does not empty.
      stuck = true;
      if (!by_close) connection->drop();
      ASSERT_TRUE(one.run_until_done(5s)) << "the stuck send never ended";
      ASSERT_TRUE(one.has_result());
      if (by_close) {
        EXPECT_TRUE(one.result().ok()) << one.result().error().one_line();
      } else {
        EXPECT_FALSE(one.result().ok());
      }
    }
    ASSERT_TRUE(stuck) << "the socket never filled";
    testing::AsyncTask<bool> idle(io_, []() -> net::awaitable<bool> { co_return true; }());
    ASSERT_TRUE(idle.run_until([&] { return last.has_value() && peer_end.has_value(); }, 10s));
    EXPECT_EQ(last->kind, by_close ? FrameKind::close : FrameKind::error);
    EXPECT_EQ(connection->close_received(), by_close);
    // The peer read what had been sent, then the connection ended without a Close from us.
    EXPECT_NE(*peer_end, websocket::error::closed) << peer_end->message();
    connection->drop();
  }
}

}  // namespace
}  // namespace velloc::node::ws
