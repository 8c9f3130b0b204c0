// Abort of a spawned task: a flag any thread may set, plus the cancellation of the task's
// pending operation, delivered on the task's own strand (Asio's cancellation signal is not
// thread-safe). The task checks the flag after every co_await and then stops without effects.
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
  // A fresh state for a task that runs on `strand`.
  explicit AbortHandle(rt::TaskStrand strand) : state_(std::make_shared<State>(std::move(strand))) {}

  // Requests the abort. Thread-safe and idempotent; never waits. The flag is set at once; the
  // pending operation of the task (a timer, a socket read) is cancelled from the task's strand.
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
    rt::TaskStrand strand;
    std::mutex guard;  // orders abort() against unless_aborted() actions
    std::atomic<bool> aborted{false};
    net::cancellation_signal signal;  // emitted on `strand` only
  };
  std::shared_ptr<State> state_;
};

// Spawns `make(handle)` (which returns net::awaitable<void>) onto `strand`, with abort() wired to
// the task's cancellation, and returns the handle. The task never runs inline in this call; a
// fresh strand keeps it so even when the caller holds a lock. `on_exception` is called (on the
// strand) with an exception that escaped a task that was not aborted; after an abort, an escaped
// exception (Asio's operation_aborted on the next co_await) is the normal end and is dropped.
template <class MakeTask, class OnException>
AbortHandle spawn_abortable(rt::TaskStrand strand, MakeTask make, OnException on_exception) {
  AbortHandle handle(strand);
  // The completion handler keeps the state alive until the task's last frame is gone: the
  // coroutine's cancellation state lives in the signal's memory.
  net::co_spawn(strand, make(handle),
                net::bind_cancellation_slot(
                    handle.slot(), [handle, on_exception = std::move(on_exception)](std::exception_ptr e) mutable {
                      if (e && !handle.aborted()) on_exception(e);
                    }));
  return handle;
}

}  // namespace velloc::node
