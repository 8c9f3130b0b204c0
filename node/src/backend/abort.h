// Abort of a spawned task: a flag any thread may set, plus the cancellation of the task's
// pending operation, delivered on the task's own worker thread (Asio's cancellation signal is
// not thread-safe). The task checks the flag after every co_await and then stops without effects.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace boost::asio {
class cancellation_slot;
class io_context;
}  // namespace boost::asio

namespace velloc::node {

namespace net = boost::asio;

// Shared handle on one task's abort state; copies refer to the same state. Cheap to copy.
class AbortHandle {
 public:
  // A fresh state for a task that runs on `worker` (one thread runs its handlers): the context
  // of the task's executor (`executor.context()`). A context rather than the executor, so that
  // this header, included by every unit that handles jobs, needs no Asio beyond declarations.
  explicit AbortHandle(net::io_context& worker);

  // Requests the abort. Thread-safe and idempotent; never waits. The flag is set at once; the
  // pending operation of the task (a timer, a socket read) is cancelled from the task's thread.
  // Once it has returned, no `unless_aborted` action of the task starts any more.
  void abort() const;

  // Runs `action` unless the task has been aborted, atomically with respect to abort(): an
  // abort either comes before (and `action` does not run) or waits until `action` is done. For
  // the task's outward effects (a push, a final log line). `action` must not wait or block on
  // other tasks. Returns whether it ran.
  template <class F>
  bool unless_aborted(F&& action) const {
    return run_unless_aborted([](void* f) { (*static_cast<std::remove_reference_t<F>*>(f))(); },
                              static_cast<void*>(std::addressof(action)));
  }

  // True once abort() was called. The task tests it after each co_await.
  bool aborted() const;

  // The slot to bind to the task's co_spawn. Use it once, when spawning.
  net::cancellation_slot slot() const;

  // Same state.
  bool operator==(const AbortHandle& other) const { return state_ == other.state_; }

 private:
  struct State;
  bool run_unless_aborted(void (*call)(void*), void* action) const;
  std::shared_ptr<State> state_;
};

}  // namespace velloc::node
