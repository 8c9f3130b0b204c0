/*
 * Keeps one task's abort state behind a shared pointer: a mutex-guarded flag that abort() sets
 * once, and a cancellation signal that a handler posted to the task's executor emits.
 * run_unless_aborted holds the same mutex while the action runs, so an abort either comes before
 * the action or waits for it to finish.
 */
#include "node/src/backend/abort.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime.h"

namespace velloc::node {

struct AbortHandle::State {
  explicit State(rt::TaskStrand s) : strand(std::move(s)) {}
  rt::TaskStrand strand;  // the task's executor
  std::mutex guard;  // orders abort() against unless_aborted() actions
  std::atomic<bool> aborted{false};
  net::cancellation_signal signal;  // emitted on `strand`'s thread only
};

AbortHandle::AbortHandle(net::io_context& worker) : state_(std::make_shared<State>(worker.get_executor())) {}

void AbortHandle::abort() const {
  {
    std::lock_guard lock(state_->guard);
    // A repeated abort returns here, so the signal is posted at most once.
    if (state_->aborted.load(std::memory_order_relaxed)) return;
    state_->aborted.store(true, std::memory_order_release);
  }
  // The handler holds its own reference to the state, keeping it alive until it runs. It is posted
  // after the lock is released.
  net::post(state_->strand, [state = state_] { state->signal.emit(net::cancellation_type::terminal); });
}

bool AbortHandle::run_unless_aborted(void (*call)(void*), void* action) const {
  std::lock_guard lock(state_->guard);
  if (state_->aborted.load(std::memory_order_relaxed)) return false;
  call(action);
  return true;
}

// The acquire load pairs with the release store in abort().
bool AbortHandle::aborted() const { return state_->aborted.load(std::memory_order_acquire); }

net::cancellation_slot AbortHandle::slot() const { return state_->signal.slot(); }

}  // namespace velloc::node
