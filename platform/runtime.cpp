#include "platform/runtime.h"

#include <functional>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velloc::rt {

// A worker's io_context, with its shutdown in reach: pending handlers (task frames) are
// destroyed for every worker first, while each worker's services still exist, because a
// frame on one worker may hold an object of another's (a queue's doorbell, a channel).
class Runtime::WorkerContext : public net::io_context {
 public:
  WorkerContext() : net::io_context(1) {}  // concurrency hint: one thread runs it
  void drop_pending() { shutdown(); }
};

namespace {

// Ties one of the Runtime's io_contexts to its blocking pool, for blocking_pool_of.
class BlockingPoolLink : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit BlockingPoolLink(net::execution_context& context, net::thread_pool* pool = nullptr)
      : service(context), pool_(pool) {}
  net::thread_pool* pool() const { return pool_; }

 private:
  void shutdown() override {}
  net::thread_pool* pool_;
};

unsigned default_threads(unsigned requested) {
  if (requested != 0) return requested;
#if defined(__linux__)
  // The processors this process may run on (taskset, cpusets), not all the machine has:
  // more workers than that only take turns on the same cores.
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

// The blocking pool starts with no threads of its own and is run by threads we start, which
// attach to it: Asio's pool constructor, when a thread start fails part-way, joins the threads
// it did start without stopping them, and so never returns.
Runtime::Runtime(unsigned workers, unsigned blocking, const ThreadStarter& start_thread) : main_(1), blocking_(0) {
  const unsigned n = default_threads(workers);
  const unsigned blocking_threads = blocking == 0 ? 8 : blocking;
  workers_.reserve(n);
  guards_.reserve(n);
  threads_.reserve(blocking_threads + n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<WorkerContext>());
    guards_.push_back(net::make_work_guard(workers_.back()->get_executor()));
  }
  net::make_service<BlockingPoolLink>(main_, &blocking_);
  for (auto& context : workers_) net::make_service<BlockingPoolLink>(*context, &blocking_);
  auto start = [&](std::function<void()> body) {
    threads_.push_back(start_thread ? start_thread(std::move(body)) : std::thread(std::move(body)));
  };
  try {
    for (unsigned i = 0; i < blocking_threads; ++i) start([this] { blocking_.attach(); });
    for (unsigned i = 0; i < n; ++i) start([context = workers_[i].get()] { context->run(); });
  } catch (...) {
    // A thread that starts after the stop finds its context stopped and returns at once.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
  for (auto& context : workers_) context->drop_pending();
}

WorkerExecutor Runtime::worker_executor() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(workers_.size());
  return workers_[i]->get_executor();
}

net::thread_pool* blocking_pool_of(const net::any_io_executor& executor) {
  net::execution_context& context = net::query(executor, net::execution::context);
  if (!net::has_service<BlockingPoolLink>(context)) return nullptr;
  return net::use_service<BlockingPoolLink>(context).pool();
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  guards_.clear();
  for (auto& context : workers_) context->stop();
  blocking_.stop();
  for (auto& thread : threads_) thread.join();
  blocking_.join();
}

}  // namespace velloc::rt
