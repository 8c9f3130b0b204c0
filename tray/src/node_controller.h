// The tray's only link to the node agent: start the agent as a child process with a fixed
// command line, tell without waiting whether it still runs, and end it by force.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"
#include "platform/process.h"

namespace velloc::tray {

// What the menu handler needs of the agent; NodeController is the real one.
class AgentControl {
 public:
  virtual ~AgentControl() = default;
  virtual Status start() = 0;
  virtual void stop() = 0;
  virtual bool is_running() = 0;
};

// Owns at most one agent process. Main thread only; no lock.
class NodeController final : public AgentControl {
 public:
  // `node_exe` as resolved at start-up (relative or absolute), `config` absolute. A bare
  // program name is looked for in `own_folder` (the tray's folder; empty for none), then in the
  // system's program folders (Windows: the system folder and the Windows folder), then in the
  // folders of PATH, never in the current folder.
  NodeController(std::filesystem::path node_exe, std::filesystem::path config,
                 std::filesystem::path own_folder = {});

  // Starts the agent with the arguments "--config", the configuration path and "run", in the
  // configuration file's folder, with the tray's own standard streams, unless the one already
  // started still runs. The agent does not end with the tray. Fails with the
  // context "starting {node_exe}" around the system's error; nothing changes then. Blocks
  // only for the process creation.
  Status start() override;

  // Ends the agent, if one was started, with every process it started (its servers among
  // them, wherever they sit in its tree; on Windows not LM Studio's server, which the agent
  // starts outside its job), and forgets it. Never fails; blocks until the agent
  // has ended, with no time limit (its descendants: a few seconds at most).
  void stop() override;

  // True while the started agent runs. An ended agent, or one whose state cannot be read, is
  // forgotten and gives false. Never blocks.
  bool is_running() override;

  const std::filesystem::path& node_exe() const { return node_exe_; }
  const std::filesystem::path& config() const { return config_; }

 private:
  std::optional<platform::ChildProcess> child_;
  std::filesystem::path node_exe_;
  std::filesystem::path config_;
  std::filesystem::path own_folder_;
};

}  // namespace velloc::tray
