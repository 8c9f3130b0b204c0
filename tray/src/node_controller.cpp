#include "tray/src/node_controller.h"

#include <string>
#include <system_error>
#include <utility>
#include <vector>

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
  // A bare name is looked for beside the tray, then in the system's folders, then in PATH, as
  // the Windows process start does; the spawn itself knows nothing of the tray's folder.
  const std::string given = node_exe_.string();
  if (!given.empty() && !node_exe_.has_parent_path() && !own_folder_.empty()) {
    std::vector<std::filesystem::path> first{own_folder_};
    for (std::filesystem::path& folder : platform::system_program_folders()) first.push_back(std::move(folder));
    if (auto found = platform::find_program(given, first)) options.program = *found;
  } else if (node_exe_.has_parent_path() && node_exe_.filename().string().find('.') == std::string::npos) {
    // CreateProcessW takes a program path literally and never adds ".exe" to it, unlike its
    // search for a bare name.
    std::filesystem::path with_exe = node_exe_;
    with_exe += ".exe";
    std::error_code ec;
    if (std::filesystem::exists(with_exe, ec)) options.program = std::move(with_exe);
  }
  options.args = {"--config", config_.string(), "run"};
  options.working_dir = config_.parent_path();
  options.stdout_mode = platform::Stdio::Inherit;
  options.stderr_mode = platform::Stdio::Inherit;
  options.no_console_window = true;
  // A job of its own, so that a stop reaches all it started (but LM Studio's server, which the
  // agent starts outside the job); not ended with the tray, so a killed tray leaves the agent
  // running.
  options.own_job = true;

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
  // The whole tree: a server left behind would keep serving (rpc-server on every interface,
  // without authentication) with no registry left that could stop it. Each step's failure
  // helps nobody (an agent that already ended fails them all), so none is looked at.
  (void)child->kill_tree();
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
