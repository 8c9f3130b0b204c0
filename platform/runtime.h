// The agent's asynchronous runtime: the main thread's io_context, worker threads that each run
// a single-threaded io_context of their own (spawned tasks are spread over them and stay on
// the one they were given), and a pool for blocking work that callers await.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace velloc::rt {

namespace net = boost::asio;

// The executor of one worker thread. Everything a task does (its sockets, timers, coroutine
// frames) runs on that one thread, so a task needs no strand, and the executor is a single
// pointer, small enough for any_io_executor to hold without allocating.
using WorkerExecutor = net::io_context::executor_type;
// The executor a spawned task runs on (an older name of WorkerExecutor).
using TaskStrand = WorkerExecutor;

class Runtime {
 public:
  // Starts one thread of the runtime running `body`; tests make a chosen start fail.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // `workers` worker threads (0: one per logical processor the process may run on) and a
  // blocking pool of `blocking` threads (0: the default size). When a thread cannot be started
  // (std::system_error) or memory runs out, the threads already started are stopped and joined
  // before the exception leaves: nothing of the runtime runs on.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0, const ThreadStarter& start_thread = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::io_context& main() { return main_; }
  // The next worker thread's executor, round-robin. Thread-safe. A task spawned onto it stays
  // on that thread for its whole life.
  WorkerExecutor worker_executor();
  // The same as worker_executor() (an older name): every spawned task gets the next worker.
  TaskStrand new_strand() { return worker_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  net::thread_pool& blocking_pool() { return blocking_; }

  // Stops the workers and the blocking pool: pending tasks are dropped; waits for blocking
  // work that is running.
  void shutdown();

 private:
  using Guard = net::executor_work_guard<WorkerExecutor>;
  class WorkerContext;

  net::io_context main_;
  std::vector<std::unique_ptr<WorkerContext>> workers_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;  // the blocking pool's, then the workers'
  std::atomic<unsigned> next_{0};
  net::thread_pool blocking_;
  bool shut_down_ = false;
};

// The blocking pool of the Runtime whose main thread or one of whose workers runs `executor`, or
// nullptr for an executor of no Runtime. For a facility deep down a call that may block and is
// handed no Runtime: the HTTP client's look-up of the system's proxy settings.
net::thread_pool* blocking_pool_of(const net::any_io_executor& executor);

}  // namespace velloc::rt
