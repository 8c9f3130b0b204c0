// The ways a task is spawned: behind the executor's queue, abortable, and detached with a log
// line for an exception that escapes it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "node/src/backend/abort.h"
#include "platform/runtime.h"

namespace velloc::node {

// Logs, as a warning under `target`, that a task ended by the exception `e`: `message`, the
// task's name as "task" (when not empty) and the exception's text as "error".
void log_escaped_exception(std::exception_ptr e, std::string_view target, std::string_view message,
                           std::string_view task = {});

// A co_spawn completion that logs an escaped exception (see log_escaped_exception).
struct LogEscaped {
  std::string_view target;
  std::string message;
  std::string task;
  void operator()(std::exception_ptr e) const {
    if (e) log_escaped_exception(e, target, message, task);
  }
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
  AbortHandle handle(executor.context());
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

// Spawns `task` detached onto `executor`; an exception escaping it ends only the task, with
// a log line.
template <class Executor, class Task>
void spawn_logged(const Executor& executor, Task task, std::string_view target, std::string message,
                  std::string name = {}) {
  net::co_spawn(executor, std::move(task), LogEscaped{target, std::move(message), std::move(name)});
}

}  // namespace velloc::node
