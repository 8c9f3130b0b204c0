#include "node/src/backend/job_map.h"

#include "common/log.h"

namespace velloc::node {

bool JobMap::release(std::string_view job_id, Token token) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job_id);
  if (it == entries_.end()) return false;
  for (Entry& e : it->second) {
    if (e.token != token) continue;
    const bool was_counted = e.counted;
    e.counted = false;
    return was_counted;
  }
  return false;
}

bool JobMap::remove(std::string_view job_id, Token token) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job_id);
  if (it == entries_.end()) return false;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->token != token) continue;
    list.erase(e);
    if (list.empty()) entries_.erase(it);
    return true;
  }
  return false;
}

size_t JobMap::cancel(std::string_view job_id, RunningJobCounter& running) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job_id);
  if (it == entries_.end()) return 0;
  std::vector<Entry> removed = std::move(it->second);
  entries_.erase(it);
  VLOG_INFO(log::target::kWsClient, "cancelling job", log::display("job_id", job_id));
  for (const Entry& e : removed) {
    e.handle.abort();
    if (e.counted) running.decrement();
  }
  return removed.size();
}

size_t JobMap::size() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [id, list] : entries_) n += list.size();
  return n;
}

bool JobMap::contains(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  return entries_.find(job_id) != entries_.end();
}

}  // namespace velloc::node
