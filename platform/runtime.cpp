#include "platform/runtime.h"

#include <atomic>

namespace velloc::rt {

namespace {
std::atomic<Runtime*> g_current{nullptr};

unsigned default_threads(unsigned requested) {
  if (requested != 0) return requested;
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : main_(1), workers_(default_threads(workers)), blocking_(blocking == 0 ? 8 : blocking) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

Runtime* Runtime::current() { return g_current.load(std::memory_order_acquire); }
void Runtime::set_current(Runtime* rt) { g_current.store(rt, std::memory_order_release); }

}  // namespace velloc::rt
