// Process-wide state of distributed inference: the child processes started for each
// distributed session, and the local URL of every model that a live distributed llama-server
// serves. Both outlive coordinator sessions; what one session started stays recorded,
// routable and stoppable in the next. The session runner owns the one pair of the process and
// lends it to every session; nothing reaches them any other way.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "node/src/ws_client/protocol/node_message.h"
#include "platform/process.h"

namespace velloc::rt {
class Runtime;
}

namespace velloc::node {

namespace net = boost::asio;

// The backend kind reported for, and used to reach, a distributed llama-server.
inline constexpr std::string_view kDistributedBackendKind = "llamacpp-rpc";

// A start of a process for a distributed session, from the coordinator's order until its
// process is recorded (or the start gives up): a stop of that session meanwhile cancels it,
// since once the stop has run nobody would ever end the process it would start. Made by
// DistributedSessions::begin_start; dropping it ends it, without touching the registry (a
// task may be dropped after the registries are gone). Move-only.
class PendingStart {
 public:
  PendingStart() = default;

 private:
  friend class DistributedSessions;
  struct State {
    std::string session_id;
    bool cancelled = false;  // guarded by the DistributedSessions lock
  };
  explicit PendingStart(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // nullptr once the process is recorded
};

// What the agent started for one distributed session.
struct DistributedSession {
  // Every process started for the session, in start order. The registry owns them.
  std::vector<platform::ChildProcess> children;
  // The model the session's llama-server serves, once it is live; absent for RPC workers.
  std::optional<std::string> model_id;
  // Models the session went live with before `model_id` (another serve under the same session
  // id): its stop withdraws them too, as no other stop ever would.
  std::vector<std::string> earlier_model_ids;

  // Makes `model` the session's model, keeping the one it replaces among the earlier ones.
  void set_live_model(std::string model);
};

// Session id (compared exactly) -> DistributedSession. Thread-safe: one mutex guards the map
// and the processes in it, held for the whole of each operation. Lock order: this registry
// before DistributedEndpoints, never the other way round. Two operations hold both: the stop,
// and a serve going live (it enters its endpoint only while its session entry stands).
class DistributedSessions {
 public:
  using Map = std::map<std::string, DistributedSession, std::less<>>;

  DistributedSessions() = default;
  DistributedSessions(const DistributedSessions&) = delete;
  DistributedSessions& operator=(const DistributedSessions&) = delete;

  // Appends `child` to the session's children, creating an empty entry on first use.
  void record_child(std::string_view session_id, platform::ChildProcess child);

  // Notes a start under way for `session_id`. Called as the order arrives, in order with the
  // stops, so that a stop of the id (or of "*") that comes after it cancels it.
  PendingStart begin_start(std::string_view session_id);
  // Whether a stop has cancelled `start` (an ended or empty one counts as cancelled).
  bool cancelled(const PendingStart& start);
  // Records `child` under the start's session id and ends the start, unless a stop has
  // cancelled it: then nothing is recorded and the child is given back, for the caller to end.
  std::optional<platform::ChildProcess> record_started_child(PendingStart& start, platform::ChildProcess child);
  // Cancels the pending starts of `session_id` ("*" alone: of every session id).
  void cancel_starts(std::string_view session_id);

  // True when the entry exists and every child still runs (tested without waiting; a state
  // that cannot be read counts as ended). A child found ended is released then and there (no
  // zombie is left until a stop) and stays recorded.
  bool all_children_running(std::string_view session_id);

  // set_live_model on the session's entry when it exists; false (nothing changed) when not.
  bool set_model_id(std::string_view session_id, std::string model_id);

  // Runs `action(Map&)` under the lock and gives its result. `action` must not take the
  // lock again, nor wait on a task that takes it.
  template <class F>
  decltype(auto) with_lock(F&& action) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(action)(sessions_);
  }

 private:
  std::mutex mutex_;  // guards sessions_, every process in it, pending_ and what it points to
  Map sessions_;
  // The starts under way; a start that has ended has expired here and is dropped in passing.
  std::vector<std::weak_ptr<PendingStart::State>> pending_;
};

// Model id (compared exactly, case included) -> base URL of the live distributed llama-server
// serving it ("http://127.0.0.1:PORT"). One URL per model; entering it again replaces it.
// Thread-safe: one mutex, held only for the copy or change.
class DistributedEndpoints {
 public:
  DistributedEndpoints() = default;
  DistributedEndpoints(const DistributedEndpoints&) = delete;
  DistributedEndpoints& operator=(const DistributedEndpoints&) = delete;

  void enter(std::string model_id, std::string url);
  // True when an entry was removed.
  bool remove(std::string_view model_id);
  // A copy of the URL for exactly `model_id`, or nothing.
  std::optional<std::string> lookup(std::string_view model_id) const;
  // One ModelInfo {model id, kDistributedBackendKind, loaded true} per entry, in the map's
  // order (sorted by model id, so the same for two calls between which nothing changed).
  std::vector<ModelInfo> list() const;

 private:
  mutable std::mutex mutex_;  // guards endpoints_
  std::map<std::string, std::string, std::less<>> endpoints_;
};

// Both registries of the process. Whoever lends them (the session runner, a test) keeps them
// until every task that was given them has ended: the distributed tasks are detached and
// outlive the session that started them.
struct DistributedRegistries {
  DistributedSessions sessions;
  DistributedEndpoints endpoints;
};

// endpoints.lookup(model_id): the dispatcher's route lookup.
std::optional<std::string> lookup_distributed_endpoint(const DistributedEndpoints& endpoints,
                                                       std::string_view model_id);

// endpoints.list(): the distributed part of every model refresh.
std::vector<ModelInfo> list_distributed_endpoints(const DistributedEndpoints& endpoints);

// Ends one child of a distributed session: kills its whole process tree, terminates it and
// waits for it without a time limit, failures ignored. Blocking.
void end_distributed_child(platform::ChildProcess& child);

// end_distributed_child on the blocking pool of `runtime`, awaited: for the child of a cancelled start.
net::awaitable<void> async_end_distributed_child(platform::ChildProcess child, rt::Runtime& runtime);

// Ends a distributed session: cancels its pending starts; then, under the sessions lock (held
// throughout), removes the entry of
// `session_id` ("*" alone: of every recorded session, in map order) and, for each child in
// start order, kills its whole process tree, terminates it and waits for it without a time
// limit (failures ignored); then removes the session's models from `endpoints` (under that
// lock, nested inside) and logs INFO "distributed session stopped" (session_id), target
// velloc_node::distributed. An id that is not recorded does nothing and logs nothing.
// Blocking: the caller holds neither lock; waits run inline on the calling thread.
void stop_distributed_session(std::string_view session_id, DistributedSessions& sessions,
                              DistributedEndpoints& endpoints);

// stop_distributed_session on `registries`, run on the blocking pool of `runtime` and awaited,
// so that the kills and waits hold no worker thread while the caller still waits for them to
// end. If the await is cancelled the stop still runs to its end.
net::awaitable<void> async_stop_distributed_session(std::string session_id, rt::Runtime& runtime,
                                                    DistributedRegistries& registries);

}  // namespace velloc::node
