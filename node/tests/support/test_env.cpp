/*
 * Implements TestEnv: the constructor builds the runtime and an outbound queue on its worker
 * executor, and the test thread takes messages out with drain. drain_until and wait_until both go
 * through take_until, which alternates looking at the predicate, draining, and sleeping in
 * wait_for_push. wait_for_push runs the private waiter_ io_context on the test thread, racing the
 * queue's doorbell against a timer. shutdown closes the queue before stopping the runtime.
 */
#include "node/tests/support/test_env.h"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velloc::testing {

namespace asio = boost::asio;

TestEnv::TestEnv(unsigned workers, unsigned blocking, node::OutboundLimits limits) : runtime_(workers, blocking) {
  auto [sender, queue] = node::new_outbound_queue(runtime_.worker_executor(), limits);
  sender_ = std::move(sender);
  // The queue is emplaced here and never reset, so every member that dereferences queue_ can rely
  // on it being set.
  queue_.emplace(std::move(queue));
}

void TestEnv::shutdown() {
  if (queue_) queue_->close();
  runtime_.shutdown();
}

size_t TestEnv::drain() {
  size_t taken = 0;
  // try_pop gives nullopt once the queue is empty, so this takes only what is queued right now and
  // never waits.
  while (std::optional<node::NodeMessage> m = queue_->try_pop()) {
    received_.push_back(std::move(*m));
    ++taken;
  }
  return taken;
}

bool TestEnv::drain_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return take_until(pred, timeout, std::nullopt);
}

bool TestEnv::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return take_until(pred, timeout, kOffQueueRecheck);
}

bool TestEnv::take_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                         std::optional<std::chrono::milliseconds> recheck) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool met = pred();
    const size_t taken = drain();
    if (met) return true;
    if (taken > 0) continue;  // look again at what just came in before waiting
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // With a recheck of 5 ms and a deadline a second away, the sleep ends after at most 5 ms so
    // off-queue state is looked at again; with nullopt it lasts until a push or the deadline.
    wait_for_push(recheck ? std::min(deadline, now + *recheck) : deadline);
  }
}

void TestEnv::wait_for_push(std::chrono::steady_clock::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  // wait() takes nothing out, so losing the race to the timer loses no message.
  auto wait = [](node::OutboundQueue& queue, std::chrono::steady_clock::time_point until) -> asio::awaitable<void> {
    // The timer runs on the waiter's executor, so it fires on the test thread inside run().
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    co_await (queue.wait() || timer.async_wait(asio::use_awaitable));
  };
  // The previous run() returned when its work ran out, leaving waiter_ stopped; without restart
  // the next run() would return at once and the loop would spin.
  waiter_.restart();
  asio::co_spawn(waiter_, wait(*queue_, until), asio::detached);
  // Blocks the test thread until the spawned wait ends, by a push or by the timer, since it is the
  // waiter's only work.
  waiter_.run();
}

}  // namespace velloc::testing
