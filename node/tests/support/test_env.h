// The surroundings every harness of the agent's tasks builds on: a runtime, one outbound queue
// whose messages the test thread takes out, and waits on that queue's doorbell. Free of GTest,
// so that the benchmarks build on it too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "node/src/ws_client/protocol/outbound_queue.h"
#include "platform/runtime.h"

namespace velloc::testing {

class TestEnv {
 public:
  // A runtime of `workers` worker threads and `blocking` blocking-pool threads, and an open
  // queue with `limits`.
  explicit TestEnv(unsigned workers, unsigned blocking, node::OutboundLimits limits = {});
  ~TestEnv() { shutdown(); }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  // Closes the queue, then stops the runtime: whatever still runs has its pushes dropped
  // instead of queued for nobody. Idempotent; a harness whose own members must go after the
  // runtime has stopped calls it first in its destructor.
  void shutdown();

  rt::Runtime& runtime() { return runtime_; }
  // The queue's first sender; copies feed the same queue.
  const node::OutboundSender& sender() const { return sender_; }
  node::OutboundQueue& queue() { return *queue_; }
  // Bytes pushed and not yet taken out.
  size_t queued_bytes() const { return queue_->queued_bytes(); }

  // Takes what is queued now into received(); returns how many messages it took.
  size_t drain();

  // Drains into received() until `pred`, a condition on the messages received, holds; false
  // after `timeout`. `pred` is looked at before each drain, so that whatever was pushed before
  // it held is in received() when this returns true. Between looks it waits on the queue's
  // doorbell, which every push rings, until the deadline.
  bool drain_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // The same for a condition on state the queue does not carry (a job's bookkeeping, settled
  // just after its last push; a flag a task sets as it ends): no push announces it, so besides
  // the doorbell it is looked at again every kOffQueueRecheck.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  static constexpr std::chrono::milliseconds kOffQueueRecheck{5};

  std::vector<node::NodeMessage>& received() { return received_; }
  const std::vector<node::NodeMessage>& received() const { return received_; }
  // The messages of type T (a NodeMessage alternative) received so far, in order.
  template <class T>
  std::vector<T> received_of() const {
    std::vector<T> out;
    for (const node::NodeMessage& m : received_) {
      if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

 private:
  bool take_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                  std::optional<std::chrono::milliseconds> recheck);
  // Returns when a push may have happened, or at `until`.
  void wait_for_push(std::chrono::steady_clock::time_point until);

  rt::Runtime runtime_;
  node::OutboundSender sender_;
  std::optional<node::OutboundQueue> queue_;
  std::vector<node::NodeMessage> received_;
  boost::asio::io_context waiter_;  // runs the test thread's doorbell waits
};

}  // namespace velloc::testing
