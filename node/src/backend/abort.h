// Abort of a spawned task: a flag any thread may set, plus the cancellation of the task's
// pending operation, delivered on the task's own worker thread (Asio's cancellation signal is
// not thread-safe). The task checks the flag after every co_await and then stops without effects.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime.h"

namespace velloc::node {

namespace net = boost::asio;

// Shared handle on one task's abort state; copies refer to the same state. Cheap to copy.
class AbortHandle {
 public:
  // A fresh state for a task that runs on `executor` (one thread runs its handlers).
  explicit AbortHandle(rt::TaskStrand executor) : state_(std::make_shared<State>(std::move(executor))) {}

  // Requests the abort. Thread-safe and idempotent; never waits. The flag is set at once; the
  // pending operation of the task (a timer, a socket read) is cancelled from the task's thread.
  // Once it has returned, no `unless_aborted` action of the task starts any more.
  void abort() const {
    {
      std::lock_guard lock(state_->guard);
      if (state_->aborted.load(std::memory_order_relaxed)) return;
      state_->aborted.store(true, std::memory_order_release);
    }
    net::post(state_->strand, [state = state_] { state->signal.emit(net::cancellation_type::terminal); });
  }

  // Runs `action` unless the task has been aborted, atomically with respect to abort(): an
  // abort either comes before (and `action` does not run) or waits until `action` is done. For
  // the task's outward effects (a push, a final log line). `action` must not wait or block on
  // other tasks. Returns whether it ran.
  template <class F>
  bool unless_aborted(F&& action) const {
    std::lock_guard lock(state_->guard);
    if (state_->aborted.load(std::memory_order_relaxed)) return false;
    std::forward<F>(action)();
    return true;
  }

  // True once abort() was called. The task tests it after each co_await.
  bool aborted() const { return state_->aborted.load(std::memory_order_acquire); }

  const rt::TaskStrand& strand() const { return state_->strand; }

  // The slot to bind to the task's co_spawn. Use it once, when spawning.
  net::cancellation_slot slot() const { return state_->signal.slot(); }

  // Same state.
  bool operator==(const AbortHandle& other) const { return state_ == other.state_; }

 private:
  struct State {
    explicit State(rt::TaskStrand s) : strand(std::move(s)) {}
    rt::TaskStrand strand;  // the task's executor
    std::mutex guard;  // orders abort() against unless_aborted() actions
    std::atomic<bool> aborted{false};
    net::cancellation_signal signal;  // emitted on `strand`'s thread only
  };
  std::shared_ptr<State> state_;
};

// co_spawn of `task` onto `executor`, always through the executor's queue: co_spawn alone
// would start the coroutine inline when the caller already runs on that thread, inside
// whatever lock the caller holds.
template <class Executor, class Task, class Completion>
void spawn_later(const Executor& executor, Task task, Completion completion) {
  net::post(executor, [executor, task = std::move(task), completion = std::move(completion)]() mutable {
    net::co_spawn(executor, std::move(task), std::move(completion));
  });
}

// Spawns `make(handle)` (which returns net::awaitable<void>) onto `executor`, with abort()
// wired to the task's cancellation, and returns the handle. The task never runs inline in this
// call, even from the executor's own thread. `on_exception` is called (on the task's thread)
// with an exception that escaped a task that was not aborted; after an abort, an escaped
// exception (Asio's operation_aborted on the next co_await) is the normal end and is dropped.
template <class MakeTask, class OnException>
AbortHandle spawn_abortable(rt::TaskStrand executor, MakeTask make, OnException on_exception) {
  AbortHandle handle(executor);
  // The completion handler keeps the state alive until the task's last frame is gone: the
  // coroutine's cancellation state lives in the signal's memory. An abort() before the task
  // starts posts its emit behind the spawn, to the same thread, so it cannot be missed.
  spawn_later(executor, make(handle),
              net::bind_cancellation_slot(handle.slot(),
                                          [handle, on_exception = std::move(on_exception)](std::exception_ptr e) mutable {
                                            if (e && !handle.aborted()) on_exception(e);
                                          }));
  return handle;
}

}  // namespace velloc::node
