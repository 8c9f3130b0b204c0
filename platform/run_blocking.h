// Awaiting a blocking call: the call runs on the runtime's blocking pool, the awaiting task
// stays free on its worker thread.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace velloc::rt {

namespace net = boost::asio;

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
