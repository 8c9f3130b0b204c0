#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

namespace velloc::rt {
namespace {

using namespace std::chrono_literals;

// Runs `f` on a thread of its own and gives up on it after `limit`: a runtime that cannot be
// built must fail quickly, and a hang here must end the test binary rather than stall it.
template <class F>
void within(std::chrono::seconds limit, F f) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    f();
    done.set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "still running after %llds\n", static_cast<long long>(limit.count()));
    std::_Exit(1);
  }
  runner.join();
}

// Three workers and two blocking threads are five starts, the pool's first; the start given
// fails as a thread limit makes it fail, after the ones before it have started.
TEST(RuntimeTest, AThreadThatCannotStartStopsTheOnesStarted) {
  struct Case {
    const char* name;
    unsigned failing_start;
  };
  const Case cases[] = {
      {"the first thread", 0}, {"the second blocking thread", 1},
      {"the first worker", 2}, {"a worker in the middle", 3},
      {"the last worker", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<unsigned> starts{0};
    std::atomic<unsigned> ended{0};
    const Runtime::ThreadStarter starter = [&](std::function<void()> body) {
      if (starts++ == c.failing_start) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread([&ended, body = std::move(body)] {
        body();
        ++ended;
      });
    };
    within(10s, [&] {
      try {
        Runtime runtime(3, 2, starter);
        ADD_FAILURE() << "the runtime was built";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
      }
    });
    // Every thread that did start has returned before the failure came back.
    EXPECT_EQ(ended.load(), c.failing_start);
  }
}

// The blocking pool's threads are the ones the runtime starts: all of them take work at once.
TEST(RuntimeTest, BlockingPoolRunsOnEveryThreadItStarted) {
  constexpr unsigned kBlocking = 3;
  Runtime runtime(1, kBlocking);
  std::mutex mutex;
  std::condition_variable cv;
  unsigned inside = 0;
  unsigned met = 0;
  for (unsigned i = 0; i < kBlocking; ++i) {
    boost::asio::post(runtime.blocking_pool(), [&] {
      std::unique_lock lock(mutex);
      ++inside;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return inside == kBlocking; })) {
        ++met;
        cv.notify_all();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 8s, [&] { return met == kBlocking; });
  }
  EXPECT_EQ(met, kBlocking);
  runtime.shutdown();
}

}  // namespace
}  // namespace velloc::rt
