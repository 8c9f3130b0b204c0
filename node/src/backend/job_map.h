// Per-session bookkeeping of inference jobs: the map from job id to the abort handles of the
// running job tasks, and the count of admitted, unfinished jobs. Shared by the dispatcher and
// every job of the session; each admitted job is uncounted exactly once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/src/backend/abort.h"

namespace velloc::node {

// Admitted, unfinished jobs of one session. Changed only by atomic +1 / -1.
class RunningJobCounter {
 public:
  uint32_t load() const { return count_.load(std::memory_order_acquire); }
  void increment() { count_.fetch_add(1, std::memory_order_acq_rel); }
  void decrement() { count_.fetch_sub(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint32_t> count_{0};
};

// Job id -> abort handles of that id's running tasks. Every entry carries a token of its own,
// so that when the coordinator reuses a job id while the first job still runs, both jobs keep
// an entry: each job's end removes only its own, and the count never stays one too high.
//
// Thread-safe: one mutex guards the map. It is held only for the map operations below, never
// across a wait; while it is held no other lock is taken but a task's abort guard.
class JobMap {
 public:
  using Token = uint64_t;

  // Enters `handle` under `job_id` and returns the entry's token. `spawn(token)` runs while the
  // lock is held, so the entry stands before the task it starts can reach its end; it must not
  // run the task inline (post the co_spawn: spawn_later).
  template <class Spawn>
  Token insert(const std::string& job_id, const AbortHandle& handle, Spawn&& spawn) {
    std::lock_guard lock(mutex_);
    const Token token = next_token_++;
    entries_[job_id].push_back(Entry{token, handle});
    std::forward<Spawn>(spawn)(token);
    return token;
  }

  // The end of a job, first step, before its final message is queued: marks the entry `token`
  // under `job_id` uncounted, if it still stands and is counted. True when it was; the caller
  // then uncounts the job, after this call (outside the lock). The entry stays, so that a
  // cancellation that comes before the final message still finds it and aborts the job, while
  // the job's slot is already free when a coordinator that reads the final message sends the
  // next job at once.
  bool release(std::string_view job_id, Token token);

  // The end of a job, last step, after its final message: removes the entry `token` under
  // `job_id`, if it still stands (released: nothing to uncount). True when it was removed.
  bool remove(std::string_view job_id, Token token);

  // Cancellation: removes every entry under `job_id`, and for each one, under the lock, aborts
  // its task and decrements `running` unless the job has released its slot. Logs INFO
  // "cancelling job" (field job_id) once when any entry was removed. Returns the number
  // removed; 0 (unknown or finished id) does nothing.
  size_t cancel(std::string_view job_id, RunningJobCounter& running);

  // Number of entries, over all ids.
  size_t size() const;
  bool contains(std::string_view job_id) const;

 private:
  struct Entry {
    Token token;
    AbortHandle handle;
    bool counted = true;  // false once the job has given its slot back (release)
  };
  mutable std::mutex mutex_;  // guards entries_ and next_token_
  std::map<std::string, std::vector<Entry>, std::less<>> entries_;
  Token next_token_ = 1;
};

}  // namespace velloc::node
