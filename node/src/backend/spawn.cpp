#include "node/src/backend/spawn.h"

#include "common/log.h"

namespace velloc::node {

void log_escaped_exception(std::exception_ptr e, std::string_view target, std::string_view message,
                           std::string_view task) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  if (task.empty()) {
    VLOG_WARN(target, message, log::display("error", std::string_view(what)));
  } else {
    VLOG_WARN(target, message, log::display("task", task), log::display("error", std::string_view(what)));
  }
}

}  // namespace velloc::node
