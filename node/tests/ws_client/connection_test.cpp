/*
 * Tests the websocket client's connection layer against FakeConnection, a WsConnection whose
 * incoming frames come from a channel the test fills and which counts reads in flight. LinkFixture
 * keeps everything on one io_context that the test drives by hand: spin runs what is ready, while
 * run_for and AsyncTask run a coroutine to its end under a deadline. The tests cover FrameReader
 * keeping a single read outstanding, handshake reads with their errors and timeout, session_select
 * choosing between incoming frames and queued outbound messages, strict nonce decoding, and the
 * Hello message.
 */
#include "node/src/ws_client/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/base64.h"
#include "node/tests/support/run_async.h"

namespace velloc::node {
namespace {

using namespace std::chrono_literals;
using ws::FrameKind;
using ws::IncomingFrame;

IncomingFrame text_frame(std::string payload) { return IncomingFrame{FrameKind::text, std::move(payload), {}}; }
IncomingFrame binary_frame() { return IncomingFrame{FrameKind::binary, "\x01", {}}; }
IncomingFrame kind_frame(FrameKind kind) { return IncomingFrame{kind, {}, {}}; }
// The Error's text ends up as the cause in the handshake's error chain, as the "read error" case
// expects.
IncomingFrame error_frame(std::string text) { return IncomingFrame{FrameKind::error, {}, Error(std::move(text))}; }

// A connection whose frames the test feeds; it counts the reads in progress.
class FakeConnection : public ws::WsConnection {
 public:
  // A capacity of 1024 lets feed buffer frames with no read waiting; the tests feed at most a few
  // hundred.
  explicit FakeConnection(net::any_io_executor ex) : frames_(ex, 1024) {}

  void feed(IncomingFrame frame) { frames_.try_send(boost::system::error_code{}, std::move(frame)); }

  net::awaitable<Status> write_text(std::string_view text, bool /*more*/) override {
    written.emplace_back(text);
    co_return Status();
  }
  net::awaitable<IncomingFrame> read() override {
    ++reads_started;
    // outstanding rises before the await and falls after it, so max_outstanding records the most
    // reads ever in flight at once.
    ++outstanding;
    max_outstanding = std::max(max_outstanding, outstanding);
    auto [ec, frame] = co_await frames_.async_receive(net::as_tuple(net::use_awaitable));
    --outstanding;
    // drop cancels the channel, which ends a pending receive with an error code; it becomes an
    // error frame so the reader sees its read end.
    if (ec) co_return error_frame("dropped");
    co_return std::move(frame);
  }
  bool close_received() const override { return false; }
  void set_control_observer(std::function<void()> observer) override { observer_ = std::move(observer); }
  // A Ping as the client sees it: answered inside the read, reported to the observer only.
  void ping() {
    // A Ping yields no frame: only the observer hears of it, as with a control frame answered
    // inside the read.
    if (observer_) observer_();
  }
  void drop() override {
    dropped = true;
    frames_.cancel();
  }

  int reads_started = 0;
  int outstanding = 0;
  int max_outstanding = 0;
  bool dropped = false;
  std::vector<std::string> written;

 private:
  net::experimental::channel<void(boost::system::error_code, IncomingFrame)> frames_;
  std::function<void()> observer_;
};

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = std::make_shared<FakeConnection>(io_.get_executor());
    reader_ = ws::FrameReader::start(io_.get_executor(), connection_);
  }
  void TearDown() override {
    // Stopping and then running briefly lets the pending read end through drop before io_ and the
    // connection are destroyed.
    reader_->stop();
    io_.run_for(20ms);
  }
  // Runs every handler that is ready, and those they make ready, however long that takes on a
  // loaded machine; pending reads stay pending.
  void spin() {
    io_.restart();
    // poll runs ready handlers without blocking and returns how many ran; looping until zero also
    // runs those they make ready, while a receive on an empty channel never becomes ready and so
    // never keeps the loop going.
    while (io_.poll() > 0) {
    }
  }

  net::io_context io_;
  std::shared_ptr<FakeConnection> connection_;
  std::shared_ptr<ws::FrameReader> reader_;
};

TEST_F(LinkFixture, ReaderKeepsExactlyOneReadAndWaitsForTheTake) {
  for (int i = 0; i < 3; ++i) connection_->feed(text_frame("f" + std::to_string(i)));
  spin();
  EXPECT_TRUE(reader_->ready());
  EXPECT_EQ(connection_->reads_started, 1);  // the next read waits for the slot to empty
  EXPECT_EQ(reader_->take().payload, "f0");
  spin();
  EXPECT_EQ(reader_->take().payload, "f1");
  spin();
  EXPECT_EQ(reader_->take().payload, "f2");
  spin();
  EXPECT_FALSE(reader_->ready());
  // Four reads: three that delivered f0 to f2, and a fourth now waiting on the empty channel,
  // which is the single outstanding one.
  EXPECT_EQ(connection_->reads_started, 4);
  EXPECT_EQ(connection_->outstanding, 1);
  EXPECT_EQ(connection_->max_outstanding, 1);

  // A terminal frame ends the reader: nothing is read after it.
  connection_->feed(kind_frame(FrameKind::end_of_stream));
  connection_->feed(text_frame("late"));
  spin();
  EXPECT_EQ(reader_->take().kind, FrameKind::end_of_stream);
  spin();
  EXPECT_FALSE(reader_->ready());
  // Still four: the waiting fourth read took end_of_stream and no read followed, so "late" stays
  // in the channel.
  EXPECT_EQ(connection_->reads_started, 4);
}

TEST_F(LinkFixture, StopDropsTheConnectionAndEndsTheRead) {
  // Lets the reader start its first read, so stop has a pending read to end.
  spin();
  EXPECT_EQ(connection_->outstanding, 1);
  reader_->stop();
  spin();
  EXPECT_TRUE(connection_->dropped);
  EXPECT_EQ(connection_->outstanding, 0);
  EXPECT_FALSE(reader_->ready());
}

TEST_F(LinkFixture, HandshakeReadTable) {
  struct Case {
    const char* name;
    std::vector<IncomingFrame> frames;
    // The error's chain, context first and then its cause.
    std::vector<std::string> error;  // empty: a Challenge is expected
  };
  std::vector<Case> cases;
  cases.push_back({"binary skipped", {binary_frame(), text_frame(R"({"type":"challenge","nonce":""})")}, {}});
  cases.push_back({"close", {kind_frame(FrameKind::close)}, {"connection closed during handshake"}});
  cases.push_back({"end of stream", {kind_frame(FrameKind::end_of_stream)}, {"connection closed during handshake"}});
  cases.push_back({"read error", {error_frame("reset by peer")}, {"websocket read during handshake", "reset by peer"}});
  // With no frames the 100 ms handshake wait runs out well before run_for's 5000 ms deadline, so a
  // result arrives and carries the timeout.
  cases.push_back({"silence", {}, {"handshake timeout"}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection and reader per case, so frames left over from one case, or a terminal
    // frame, cannot reach the next.
    auto connection = std::make_shared<FakeConnection>(io_.get_executor());
    auto reader = ws::FrameReader::start(io_.get_executor(), connection);
    for (IncomingFrame& f : c.frames) connection->feed(std::move(f));
    io_.restart();
    auto got = testing::run_for(io_, read_handshake_message(reader, 100ms), 5000ms);
    ASSERT_TRUE(got);
    if (c.error.empty()) {
      ASSERT_TRUE(*got) << got->error().one_line();
      EXPECT_TRUE(std::holds_alternative<Challenge>(got->value()));
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().chain(), c.error);
    }
    // Drops this case's connection so its pending read ends; the fixture's reader is untouched.
    reader->stop();
  }

  // A text frame that does not parse: the reader's error under the context.
  connection_->feed(text_frame("{"));
  io_.restart();
  auto bad = testing::run_for(io_, read_handshake_message(reader_, 100ms), 5000ms);
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  ASSERT_EQ(bad->error().chain().size(), 2u);
  EXPECT_EQ(bad->error().plain(), "parsing coordinator message");
}

// Events come at 60, 120, 180 and 240 ms and the text at 300 ms; each gap is under 100 ms, so only
// a wait that restarts on every non-text frame and every Ping reaches the text.
TEST_F(LinkFixture, EveryNonTextFrameRestartsTheHandshakeWait) {
  // Binary frames and Pings 60 ms apart against a 100 ms wait: 300 ms in all, never 100 ms of
  // silence.
  auto feeder = [](std::shared_ptr<FakeConnection> c) -> net::awaitable<void> {
    net::steady_timer t(co_await net::this_coro::executor);
    for (int i = 0; i < 4; ++i) {
      t.expires_after(60ms);
      co_await t.async_wait(net::use_awaitable);
      if (i % 2 == 0) {
        c->feed(binary_frame());
      } else {
        // A Ping reaches the wait only through the control observer, so odd steps check that the
        // observer also restarts it.
        c->ping();
      }
    }
    t.expires_after(60ms);
    co_await t.async_wait(net::use_awaitable);
    c->feed(text_frame(R"({"type":"registered","node_name":"n"})"));
  };
  net::co_spawn(io_, feeder(connection_), net::detached);
  auto got = testing::run_for(io_, read_handshake_message(reader_, 100ms), 5000ms);
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().one_line();
  EXPECT_EQ(std::get<Registered>(got->value()).node_name, "n");
}

TEST_F(LinkFixture, SelectServesBothSourcesInTheirOrderAndPicksAtRandom) {
  auto [sender, queue] = new_outbound_queue(io_.get_executor());
  constexpr int kEach = 200;
  for (int i = 0; i < kEach; ++i) {
    connection_->feed(text_frame("f" + std::to_string(i)));
    ASSERT_TRUE(sender.push(NodeMessage::InferenceDone{"m" + std::to_string(i)}));
  }
  // A fixed seed makes the sequence of picks the same on every run.
  std::minstd_rand random(12345);
  std::vector<std::string> frames;
  std::vector<std::string> messages;
  int frames_while_both_ready = 0;
  int picks_while_both_ready = 0;
  for (int i = 0; i < 2 * kEach; ++i) {
    spin();
    // Recorded before the select: spin lets the reader fill its slot first, and the queue still
    // holds messages while fewer than kEach were taken.
    const bool both = reader_->ready() && frames.size() < kEach && messages.size() < kEach;
    io_.restart();
    auto event = testing::run_for(io_, session_select(reader_, queue, random), 5000ms);
    ASSERT_TRUE(event);
    // Each event carries exactly one of a frame or a message.
    ASSERT_NE(event->frame.has_value(), event->message.has_value());
    if (event->frame) {
      frames.push_back(event->frame->payload);
    } else {
      messages.push_back(std::get<NodeMessage::InferenceDone>(*event->message).job_id);
    }
    if (both) {
      ++picks_while_both_ready;
      frames_while_both_ready += event->frame ? 1 : 0;
    }
  }
  ASSERT_EQ(frames.size(), size_t{kEach});
  ASSERT_EQ(messages.size(), size_t{kEach});
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(frames[i], "f" + std::to_string(i));
    EXPECT_EQ(messages[i], "m" + std::to_string(i));
  }
  ASSERT_GT(picks_while_both_ready, 100);
  EXPECT_GT(frames_while_both_ready, picks_while_both_ready / 4);
  // At least 101 picks with both sources ready, and frames must win more than a quarter and less
  // than three quarters of them; with 200 such picks that is 51 to 149.
  EXPECT_LT(frames_while_both_ready, picks_while_both_ready * 3 / 4);
}

TEST_F(LinkFixture, SelectWakesForWhicheverSourceComesLater) {
  auto [sender, queue] = new_outbound_queue(io_.get_executor());
  std::minstd_rand random(7);
  {
    testing::AsyncTask<SessionEvent> waiting(io_, session_select(reader_, queue, random));
    // Neither source has anything yet, so the select is still pending after 50 ms.
    EXPECT_FALSE(waiting.run_until_done(50ms));
    sender.push(NodeMessage::InferenceDone{"late"});
    ASSERT_TRUE(waiting.run_until_done(1000ms));
    // Valid to read here only because run_until_done returned true and the task produced a result.
    ASSERT_TRUE(waiting.result().message);
  }
  {
    testing::AsyncTask<SessionEvent> waiting(io_, session_select(reader_, queue, random));
    EXPECT_FALSE(waiting.run_until_done(50ms));
    connection_->feed(text_frame("late frame"));
    ASSERT_TRUE(waiting.run_until_done(1000ms));
    ASSERT_TRUE(waiting.result().frame);
    EXPECT_EQ(waiting.result().frame->payload, "late frame");
  }
  // Nothing was consumed by the losing waits.
  connection_->feed(text_frame("x"));
  sender.push(NodeMessage::InferenceDone{"y"});
  // Both selects below finish only if "x" and "y" are still there, so each losing branch must have
  // left its source untouched.
  int got = 0;
  for (int i = 0; i < 2; ++i) {
    io_.restart();
    auto event = testing::run_for(io_, session_select(reader_, queue, random), 1000ms);
    ASSERT_TRUE(event);
    ++got;
  }
  EXPECT_EQ(got, 2);
}

TEST(ChallengeNonce, StrictStandardBase64Only) {
  struct Case {
    const char* name;
    std::string nonce;
    std::optional<std::vector<uint8_t>> expected;
  };
  // These bytes encode with '+' and '/', which the url-safe case swaps for '-' and '_' ("+//+AQI="
  // becomes "-__-AQI=").
  const std::vector<uint8_t> bytes = {0xfb, 0xff, 0xfe, 0x01, 0x02};
  const std::vector<Case> cases = {
      {"canonical", base64::encode(bytes), bytes},
      {"empty", "", std::vector<uint8_t>{}},
      {"url-safe alphabet", "-__-AQI=", std::nullopt},
      {"missing padding", "QUI", std::nullopt},
      {"line break", "QUJD\nREVG", std::nullopt},
      {"blank", "QUJD REVG", std::nullopt},
      {"non-zero trailing bits", "AB==", std::nullopt},
      {"short padding", "QQ=", std::nullopt},
      {"excess padding", "QUI==", std::nullopt},
      {"padding inside", "QQ==QUI=", std::nullopt},
      {"trailing line break", "QUJD\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<uint8_t>> got = decode_challenge_nonce(c.nonce);
    if (c.expected) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      // Every rejection carries the same context over the decoder's own error, two links in all.
      EXPECT_EQ(got.error().plain(), "decoding challenge nonce");
      EXPECT_EQ(got.error().chain().size(), 2u);
    }
  }
}

TEST(Hello, CarriesTheTokenOnlyWhenConfigured) {
  std::array<uint8_t, kSeedSize> seed{};
  NodeIdentity identity = NodeIdentity::from_seed(seed);
  NodeConfig config;
  NodeMessage::Hello hello = make_hello(identity, config);
  EXPECT_EQ(hello.node_id, identity.node_id());
  EXPECT_EQ(hello.agent_version, "0.1.0");
  EXPECT_EQ(hello.protocol_version, 1u);
  EXPECT_FALSE(hello.enroll_token);
  // A token set to the empty string is still carried: configured-but-empty differs from unset.
  config.enroll_token = "";
  EXPECT_EQ(make_hello(identity, config).enroll_token, std::optional<std::string>(""));
}

}  // namespace
}  // namespace velloc::node
