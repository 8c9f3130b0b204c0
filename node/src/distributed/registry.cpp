#include "node/src/distributed/registry.h"

#include <memory>
#include <utility>

#include "common/log.h"
#include "platform/run_blocking.h"
#include "platform/runtime.h"

namespace velloc::node {

void DistributedSessions::record_child(std::string_view session_id, platform::ChildProcess child) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(session_id), DistributedSession{}).first;
  it->second.children.push_back(std::move(child));
}

void DistributedSession::set_live_model(std::string model) {
  if (model_id && *model_id != model) earlier_model_ids.push_back(std::move(*model_id));
  model_id = std::move(model);
}

PendingStart DistributedSessions::begin_start(std::string_view session_id) {
  auto state = std::make_shared<PendingStart::State>(PendingStart::State{std::string(session_id)});
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [](const auto& weak) { return weak.expired(); });
  pending_.push_back(state);
  return PendingStart(std::move(state));
}

bool DistributedSessions::cancelled(const PendingStart& start) {
  std::lock_guard lock(mutex_);
  return !start.state_ || start.state_->cancelled;
}

std::optional<platform::ChildProcess> DistributedSessions::record_started_child(PendingStart& start,
                                                                                platform::ChildProcess child) {
  std::lock_guard lock(mutex_);
  if (!start.state_ || start.state_->cancelled) return child;
  auto it = sessions_.find(start.state_->session_id);
  if (it == sessions_.end()) it = sessions_.emplace(start.state_->session_id, DistributedSession{}).first;
  it->second.children.push_back(std::move(child));
  // From here on the process is the entry's, and a stop finds it there.
  start.state_.reset();
  return std::nullopt;
}

void DistributedSessions::cancel_starts(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& weak) {
    const std::shared_ptr<PendingStart::State> state = weak.lock();
    if (state && (session_id == "*" || state->session_id == session_id)) state->cancelled = true;
    return !state;
  });
}

bool DistributedSessions::all_children_running(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  bool all = true;
  for (platform::ChildProcess& child : it->second.children) {
    // An ended child is released at once rather than left a zombie until a stop; the record
    // stays, so the stop still finds (and skips) it.
    auto ended = child.try_wait(platform::Reap::Yes);
    if (!ended || ended->has_value()) all = false;
  }
  return all;
}

bool DistributedSessions::set_model_id(std::string_view session_id, std::string model_id) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  it->second.set_live_model(std::move(model_id));
  return true;
}

void DistributedEndpoints::enter(std::string model_id, std::string url) {
  std::lock_guard lock(mutex_);
  endpoints_.insert_or_assign(std::move(model_id), std::move(url));
}

bool DistributedEndpoints::remove(std::string_view model_id) {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(model_id);
  if (it == endpoints_.end()) return false;
  endpoints_.erase(it);
  return true;
}

std::optional<std::string> DistributedEndpoints::lookup(std::string_view model_id) const {
  std::lock_guard lock(mutex_);
  const auto it = endpoints_.find(model_id);
  if (it == endpoints_.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelInfo> DistributedEndpoints::list() const {
  std::lock_guard lock(mutex_);
  std::vector<ModelInfo> out;
  out.reserve(endpoints_.size());
  for (const auto& [model_id, url] : endpoints_) {
    out.push_back(ModelInfo{model_id, std::string(kDistributedBackendKind), true});
  }
  return out;
}

std::optional<std::string> lookup_distributed_endpoint(const DistributedEndpoints& endpoints,
                                                       std::string_view model_id) {
  return endpoints.lookup(model_id);
}

std::vector<ModelInfo> list_distributed_endpoints(const DistributedEndpoints& endpoints) { return endpoints.list(); }

void end_distributed_child(platform::ChildProcess& child) {
  // The tree kill stands in for taskkill /T /F (parent links, whatever the process group);
  // each step's failure is of no use to anyone (a child that already ended fails them all),
  // so none is looked at.
  (void)child.kill_tree();
  (void)child.terminate();
  (void)child.wait();
}

void stop_distributed_session(std::string_view session_id, DistributedSessions& sessions,
                              DistributedEndpoints& endpoints) {
  // First, so that a start still on its way records nothing: one that records before this
  // is in the entry by the time the entry is taken below.
  sessions.cancel_starts(session_id);
  sessions.with_lock([&](DistributedSessions::Map& map) {
    std::vector<std::string> ids;
    if (session_id == "*") {
      for (const auto& [id, session] : map) ids.push_back(id);
    } else {
      ids.emplace_back(session_id);
    }
    for (const std::string& id : ids) {
      auto node = map.extract(id);
      if (node.empty()) continue;
      DistributedSession& session = node.mapped();
      for (platform::ChildProcess& child : session.children) end_distributed_child(child);
      for (const std::string& model : session.earlier_model_ids) endpoints.remove(model);
      if (session.model_id) endpoints.remove(*session.model_id);
      VLOG_INFO(log::target::kDistributed, "distributed session stopped",
                log::display("session_id", std::string_view(id)));
    }
  });
}

namespace {

// A plain function object, not a lambda made inside the coroutine: g++ 12 destroys a lambda
// temporary of a co_await expression twice.
struct StopJob {
  std::string session_id;
  DistributedSessions* sessions;
  DistributedEndpoints* endpoints;
  bool operator()() const {
    stop_distributed_session(session_id, *sessions, *endpoints);
    return true;
  }
};

struct EndDistributedChildJob {
  std::shared_ptr<platform::ChildProcess> child;
  bool operator()() const {
    end_distributed_child(*child);
    return true;
  }
};

}  // namespace

net::awaitable<void> async_end_distributed_child(platform::ChildProcess child, rt::Runtime& runtime) {
  EndDistributedChildJob job{std::make_shared<platform::ChildProcess>(std::move(child))};
  (void)co_await rt::run_blocking(runtime.blocking_pool(), std::move(job));
}

net::awaitable<void> async_stop_distributed_session(std::string session_id, rt::Runtime& runtime,
                                                    DistributedRegistries& registries) {
  StopJob job{std::move(session_id), &registries.sessions, &registries.endpoints};
  (void)co_await rt::run_blocking(runtime.blocking_pool(), std::move(job));
}

}  // namespace velloc::node
