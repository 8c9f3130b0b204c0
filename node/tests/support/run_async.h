// Drives a coroutine under test on the test thread's io_context, always with a deadline, and
// lets the test cancel it the way an aborted task is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace velloc::testing {

namespace net = boost::asio;

// One spawned coroutine and its result. Only the thread that runs `io` (the test thread) may
// call the members; the io_context runs only inside them.
template <class T>
class AsyncTask {
 public:
  AsyncTask(net::io_context& io, net::awaitable<T> task) : io_(io), state_(std::make_shared<State>()) {
    net::co_spawn(io_, wrap(std::move(task), state_),
                  net::bind_cancellation_slot(state_->signal.slot(), [state = state_](std::exception_ptr) {
                    state->done = true;  // also when the task threw: then there is no result
                  }));
  }
  // A task still running here is cancelled and given a second to end.
  ~AsyncTask() {
    if (!state_->done) {
      cancel();
      run_until([this] { return state_->done; }, std::chrono::seconds(1));
    }
  }
  AsyncTask(const AsyncTask&) = delete;
  AsyncTask& operator=(const AsyncTask&) = delete;

  bool done() const { return state_->done; }
  // The result; only when done() and the task did not throw (has_result()).
  bool has_result() const { return state_->result.has_value(); }
  T& result() { return *state_->result; }

  // Runs the io_context until the task is done; false after `timeout`.
  bool run_until_done(std::chrono::milliseconds timeout) {
    return run_until([this] { return state_->done; }, timeout);
  }

  // Runs the io_context in small steps until `pred` holds (checked between steps); false after
  // `timeout`.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Terminal cancellation, as an aborted task gets it.
  void cancel() { state_->signal.emit(net::cancellation_type::terminal); }

 private:
  struct State {
    bool done = false;
    std::optional<T> result;
    net::cancellation_signal signal;
  };

  static net::awaitable<void> wrap(net::awaitable<T> task, std::shared_ptr<State> state) {
    state->result.emplace(co_await std::move(task));
  }

  net::io_context& io_;
  std::shared_ptr<State> state_;
};

// Runs `task` to its end on `io`; nullopt (and the task cancelled) after `timeout`.
template <class T>
std::optional<T> run_for(net::io_context& io, net::awaitable<T> task, std::chrono::milliseconds timeout) {
  AsyncTask<T> t(io, std::move(task));
  if (!t.run_until_done(timeout) || !t.has_result()) return std::nullopt;
  return std::move(t.result());
}

}  // namespace velloc::testing
