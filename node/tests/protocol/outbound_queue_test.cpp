#include "node/src/ws_client/protocol/outbound_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velloc::node {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

NodeMessage chunk(int producer, int seq) {
  return NodeMessage::InferenceChunk{"p" + std::to_string(producer), std::to_string(seq)};
}

// Runs `body` as a coroutine on `io` and fails the test if it has not finished in time.
template <class Body>
void run_coroutine(net::io_context& io, Body body) {
  bool done = false;
  net::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  io.run_for(kDeadline);
  ASSERT_TRUE(done) << "coroutine did not finish within the deadline";
}

// Checks that every producer's messages arrived complete and in push order.
void expect_complete_and_ordered(const std::vector<NodeMessage>& got, int producers, int per_producer) {
  ASSERT_EQ(got.size(), static_cast<size_t>(producers * per_producer));
  std::vector<int> next(static_cast<size_t>(producers), 0);
  for (const auto& m : got) {
    const auto& c = std::get<NodeMessage::InferenceChunk>(m);
    const int p = std::stoi(c.job_id.substr(1));
    ASSERT_EQ(std::stoi(c.data), next[static_cast<size_t>(p)]) << "producer " << p;
    ++next[static_cast<size_t>(p)];
  }
}

enum class Consumer { Receive, WaitAndDrain };
enum class Pushes { Single, Mixed };

// Producers on plain threads, the consumer on an io_context, until the queue ends because
// every sender is gone. With Pushes::Mixed every other producer pushes its messages in
// batches of 1 to 7 chunks, so batches and single pushes of other producers interleave.
void run_many_producers(Consumer how, Pushes pushes = Pushes::Single) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 10000;
  net::io_context io;
  auto [sender, queue] = new_outbound_queue(io.get_executor());

  // A second source of wake-ups that competes with the queue, as incoming frames do in the
  // session loop.
  net::experimental::concurrent_channel<void(boost::system::error_code)> frames(io, 1);
  std::atomic<bool> stop_frames{false};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    const bool batches = pushes == Pushes::Mixed && p % 2 == 1;
    threads.emplace_back([p, batches, s = sender] {
      std::vector<NodeMessage::InferenceChunk> batch;
      for (int i = 0; i < kPerProducer;) {
        if (!batches) {
          if (!s.push(chunk(p, i++))) std::abort();
          continue;
        }
        const int n = std::min(1 + i % 7, kPerProducer - i);
        for (int k = 0; k < n; ++k) batch.push_back(std::get<NodeMessage::InferenceChunk>(chunk(p, i++)));
        if (!s.push_chunks(batch) || !batch.empty()) std::abort();
      }
    });
  }
  std::thread ringer([&] {
    while (!stop_frames.load()) {
      frames.try_send(boost::system::error_code{});
      std::this_thread::yield();
    }
  });
  sender = OutboundSender();  // the producers' copies are the last senders

  std::vector<NodeMessage> got;
  run_coroutine(io, [&]() -> net::awaitable<void> {
    if (how == Consumer::Receive) {
      while (auto m = co_await queue.receive()) got.push_back(std::move(*m));
    } else {
      while (!queue.ended()) {
        co_await (queue.wait() || frames.async_receive(net::use_awaitable));
        while (auto m = queue.try_pop()) got.push_back(std::move(*m));
      }
    }
  });
  stop_frames = true;
  ringer.join();
  for (auto& t : threads) t.join();
  expect_complete_and_ordered(got, kProducers, kPerProducer);
  EXPECT_TRUE(queue.ended());
}

TEST(OutboundQueue, ManyProducersWithReceive) { run_many_producers(Consumer::Receive); }

TEST(OutboundQueue, ManyProducersWithWaitRacingOtherWakeups) { run_many_producers(Consumer::WaitAndDrain); }

TEST(OutboundQueue, ManyProducersMixingBatchAndSinglePushes) {
  run_many_producers(Consumer::WaitAndDrain, Pushes::Mixed);
}

// One producer's single pushes and batches, against open, closed and unbound queues: what is
// accepted, and what comes out in which order.
TEST(OutboundQueue, BatchPushesKeepOrderAndFollowTheQueueState) {
  enum class State { Open, Closed, Unbound };
  struct Case {
    std::string name;
    State state;
    // {} alone is an empty batch; {"-"} a single push; {"T", ...} the rest pushed as texts
    std::vector<std::vector<std::string>> batches;
    bool accepted;
    std::vector<std::string> received;
  };
  const std::vector<Case> cases = {
      {"batches between single pushes", State::Open, {{"-"}, {"a", "b"}, {"-"}, {"c"}, {"d", "e", "f"}, {"-"}}, true,
       {"s0", "a", "b", "s2", "c", "d", "e", "f", "s5"}},
      {"empty batch pushes nothing", State::Open, {{}, {"a"}, {}}, true, {"a"}},
      {"single pushes after a batch start a new one", State::Open, {{"a"}, {"-"}, {"-"}, {"-"}}, true,
       {"a", "s1", "s2", "s3"}},
      {"texts among chunks and single pushes", State::Open, {{"T", "a", "b"}, {"-"}, {"c"}, {"T", "d"}, {"T"}, {"-"}}, true,
       {"a", "b", "s1", "c", "d", "s5"}},
      {"closed queue refuses batches", State::Closed, {{"a", "b"}, {}, {"T", "c"}}, false, {}},
      {"unbound sender refuses batches", State::Unbound, {{"a"}, {"T", "b"}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    auto [bound, queue] = new_outbound_queue(io.get_executor());
    OutboundSender sender = c.state == State::Unbound ? OutboundSender() : bound;
    if (c.state == State::Closed) queue.close();
    for (size_t i = 0; i < c.batches.size(); ++i) {
      const auto& step = c.batches[i];
      if (step.size() == 1 && step[0] == "-") {
        EXPECT_EQ(sender.push(NodeMessage::InferenceChunk{"j", "s" + std::to_string(i)}), c.accepted);
        continue;
      }
      if (!step.empty() && step[0] == "T") {
        ChunkTexts texts;
        for (size_t k = 1; k < step.size(); ++k) texts.add(inference_chunk_opening("j"), step[k]);
        EXPECT_EQ(sender.push_texts(texts), c.accepted);
        EXPECT_TRUE(texts.empty());
        continue;
      }
      std::vector<NodeMessage::InferenceChunk> batch;
      for (const auto& data : step) batch.push_back({"j", data});
      EXPECT_EQ(sender.push_chunks(batch), c.accepted);
      EXPECT_TRUE(batch.empty());
    }
    std::vector<std::string> got;
    while (auto m = queue.try_pop()) got.push_back(std::get<NodeMessage::InferenceChunk>(*m).data);
    EXPECT_EQ(got, c.received);
    EXPECT_EQ(queue.queued_bytes(), 0u) << "what was taken out is what was counted in";
  }
}

TEST(OutboundQueue, CloseDiscardsQueuedAndRefusesLaterPushes) {
  net::io_context io;
  auto [sender, queue] = new_outbound_queue(io.get_executor());
  const OutboundSender copy = sender;
  EXPECT_TRUE(sender.push(NodeMessage::InferenceDone{"a"}));
  EXPECT_TRUE(copy.push(NodeMessage::InferenceDone{"b"}));
  ASSERT_FALSE(copy.is_closed());

  queue.close();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_TRUE(copy.is_closed());
  EXPECT_FALSE(copy.push(NodeMessage::InferenceDone{"late"}));
  EXPECT_FALSE(queue.try_pop().has_value());
  EXPECT_TRUE(queue.ended());
  run_coroutine(io, [&]() -> net::awaitable<void> {
    EXPECT_FALSE((co_await queue.receive()).has_value());
    co_await queue.wait();  // returns at once on a closed queue
  });
}

TEST(OutboundQueue, DiscardedReceivingEndClosesForEveryCopy) {
  net::io_context io;
  OutboundSender kept;
  {
    auto [sender, queue] = new_outbound_queue(io.get_executor());
    kept = sender;
    EXPECT_TRUE(kept.push(NodeMessage::InferenceDone{"queued"}));
  }
  EXPECT_TRUE(kept.is_closed());
  EXPECT_FALSE(kept.push(NodeMessage::InferenceDone{"after end"}));
  // A new session's queue is a different queue: nothing of the old one shows up there.
  auto [sender2, queue2] = new_outbound_queue(io.get_executor());
  EXPECT_FALSE(queue2.try_pop().has_value());
  EXPECT_FALSE(OutboundSender().push(NodeMessage::InferenceDone{"nowhere"}));
}

TEST(OutboundQueue, MessagesBeforeTheEndOfSendersAreStillReceived) {
  net::io_context io;
  auto [sender, queue] = new_outbound_queue(io.get_executor());
  ASSERT_TRUE(sender.push(NodeMessage::InferenceDone{"1"}));
  ASSERT_TRUE(sender.push(NodeMessage::InferenceDone{"2"}));
  sender = OutboundSender();
  EXPECT_FALSE(queue.ended());
  std::vector<std::string> got;
  run_coroutine(io, [&]() -> net::awaitable<void> {
    while (auto m = co_await queue.receive()) got.push_back(std::get<NodeMessage::InferenceDone>(*m).job_id);
  });
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(queue.ended());
}

TEST(OutboundQueue, CancelledWaitsLoseNothing) {
  net::io_context io;
  auto [sender, queue] = new_outbound_queue(io.get_executor());
  run_coroutine(io, [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    // Empty queue: the timer wins and the receive is cancelled without taking anything.
    net::steady_timer timer(ex, 5ms);
    auto first = co_await (queue.receive() || timer.async_wait(net::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(queue.ended());

    // A push from another thread wakes a waiting receive.
    std::thread producer([s = sender] {
      std::this_thread::sleep_for(5ms);
      s.push(NodeMessage::InferenceDone{"x"});
    });
    net::steady_timer guard(ex, kDeadline);
    auto second = co_await (queue.receive() || guard.async_wait(net::use_awaitable));
    producer.join();
    const auto* m = std::get_if<0>(&second);
    if (m == nullptr || !m->has_value()) {
      ADD_FAILURE() << "the push did not wake the receive";
      co_return;
    }
    EXPECT_EQ(std::get<NodeMessage::InferenceDone>(**m).job_id, "x");

    // A queued message makes wait() return at once, however often it is asked.
    sender.push(NodeMessage::InferenceDone{"y"});
    co_await queue.wait();
    co_await queue.wait();
    auto y = queue.try_pop();
    EXPECT_TRUE(y.has_value() && std::get<NodeMessage::InferenceDone>(*y).job_id == "y");
    EXPECT_FALSE(queue.try_pop().has_value());
  });
}

}  // namespace
// Room for streaming producers: held from the high mark down to the low mark (not just below
// the high one), released by the consumer's crossing, by close(), or for a single waiter by
// its own cancellation, which leaves the other waiters parked.
TEST(OutboundQueue, RoomComesBackBelowTheLowMarkOnly) {
  const std::string data(1000, 'x');
  auto chunk_bytes = [&] {
    net::io_context probe;
    auto [s, q] = new_outbound_queue(probe.get_executor());
    s.push(NodeMessage::InferenceChunk{"j", data});
    return q.queued_bytes();
  }();
  const OutboundLimits limits{10 * chunk_bytes, 4 * chunk_bytes};
  enum class Release { Drain, Close };
  for (const Release release : {Release::Drain, Release::Close}) {
    SCOPED_TRACE(release == Release::Drain ? "drain" : "close");
    net::io_context io;
    auto [sender, queue] = new_outbound_queue(io.get_executor(), limits);
    for (int i = 0; i < 9; ++i) sender.push(NodeMessage::InferenceChunk{"j", data});
    EXPECT_TRUE(sender.has_room());
    sender.push(NodeMessage::InferenceChunk{"j", data});
    EXPECT_FALSE(sender.has_room());
    EXPECT_EQ(queue.queued_bytes(), 10 * chunk_bytes);

    int released = 0;
    int cancelled = 0;
    net::cancellation_signal cancel;
    for (int w = 0; w < 3; ++w) {
      // The coroutine takes what it uses as arguments: the lambda dies with this iteration.
      auto waiter = [](const OutboundSender& s, int& yes, int& no, bool expect_room) -> net::awaitable<void> {
        const bool room = co_await s.wait_for_room();
        ++(room ? yes : no);
        EXPECT_EQ(room, expect_room);
      };
      if (w == 0) {
        net::co_spawn(io, waiter(sender, released, cancelled, false),
                      net::bind_cancellation_slot(cancel.slot(), net::detached));
      } else {
        net::co_spawn(io, waiter(sender, released, cancelled, true), net::detached);
      }
    }
    io.poll();
    EXPECT_EQ(released + cancelled, 0);
    cancel.emit(net::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(released, 0);

    if (release == Release::Drain) {
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.try_pop());  // 4 left: at the low mark
      io.poll();
      EXPECT_EQ(released, 0);
      EXPECT_FALSE(sender.has_room());
      ASSERT_TRUE(queue.try_pop());  // below it
    } else {
      queue.close();
    }
    io.poll();
    EXPECT_EQ(released, 2);
    EXPECT_TRUE(sender.has_room());
  }
}

}  // namespace velloc::node
