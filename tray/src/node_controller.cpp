#include "tray/src/node_controller.h"

#include <utility>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/find_program.h"

namespace velloc::tray {

NodeController::NodeController(std::filesystem::path node_exe, std::filesystem::path config,
                               std::filesystem::path own_folder)
    : node_exe_(std::move(node_exe)), config_(std::move(config)), own_folder_(std::move(own_folder)) {}

Status NodeController::start() {
  if (is_running()) return {};

  platform::SpawnOptions options;
  options.program = node_exe_;
  // A bare name is looked for beside the tray before the system's folders, as the Windows
  // process start does; the spawn itself would only search PATH.
  const std::string& given = node_exe_.native();
  if (!given.empty() && !node_exe_.has_parent_path() && !own_folder_.empty()) {
    if (auto found = platform::find_program(given, {own_folder_})) options.program = *found;
  }
  options.args = {"--config", config_.native(), "run"};
  options.working_dir = config_.parent_path();
  options.stdout_mode = platform::Stdio::Inherit;
  options.stderr_mode = platform::Stdio::Inherit;
  options.no_console_window = true;

  Result<platform::ChildProcess> child = platform::ChildProcess::spawn(options);
  if (!child) {
    return std::move(child).error().context(
        fmt::format("starting {}", text::utf8_lossy(node_exe_.string())));
  }
  child_.emplace(std::move(child).value());
  return {};
}

void NodeController::stop() {
  std::optional<platform::ChildProcess> child = std::exchange(child_, std::nullopt);
  if (!child) return;
  // Only the agent itself is ended: the servers it started are meant to outlive it.
  (void)child->terminate();
  (void)child->wait();
}

bool NodeController::is_running() {
  if (!child_) return false;
  if (child_->is_running()) return true;
  child_.reset();
  return false;
}

}  // namespace velloc::tray
