// The agent's asynchronous runtime: the main thread's io_context, a worker pool for spawned
// tasks (one strand each) and a pool for blocking work that callers await.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/error.h"

namespace velloc::rt {

namespace net = boost::asio;

using WorkerExecutor = net::thread_pool::executor_type;
using TaskStrand = net::strand<WorkerExecutor>;

class Runtime {
 public:
  // Worker and blocking pools sized by the number of logical processors; 0 takes the default.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::io_context& main() { return main_; }
  WorkerExecutor worker_executor() { return workers_.get_executor(); }
  // A fresh strand on the worker pool: every spawned task gets its own.
  TaskStrand new_strand() { return net::make_strand(workers_.get_executor()); }
  net::thread_pool& blocking_pool() { return blocking_; }

  // Stops the pools: pending tasks are dropped; waits for blocking work that is running.
  void shutdown();

  // The process's runtime, set by main (and by tests that build one).
  static Runtime* current();
  static void set_current(Runtime* rt);

 private:
  net::io_context main_;
  net::thread_pool workers_;
  net::thread_pool blocking_;
  bool shut_down_ = false;
};

// Runs `f` on the blocking pool and awaits its result. The await can be cancelled; the call
// then runs to its end and its result is dropped. Gives nullopt when cancelled or when the
// pool was stopped before the call could run.
template <class F, class R = std::invoke_result_t<F>>
net::awaitable<std::optional<R>> run_blocking(net::thread_pool& pool, F f) {
  using Channel = net::experimental::concurrent_channel<void(boost::system::error_code, std::optional<R>)>;
  auto executor = co_await net::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  net::post(pool, [channel, f = std::move(f)]() mutable {
    std::optional<R> result;
    try {
      result.emplace(f());
    } catch (...) {
      // An abnormal end of the blocking call: the awaiting side sees no result.
    }
    channel->try_send(boost::system::error_code{}, std::move(result));
  });
  auto [ec, result] = co_await channel->async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(result);
}

}  // namespace velloc::rt
