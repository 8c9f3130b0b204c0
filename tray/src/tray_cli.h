// The tray's command line: which agent to run, which configuration to hand it, the dashboard
// address of the menu, and whether to start sharing at launch.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cli.h"
#include "platform/executable.h"

namespace velloc::tray {

// The agent's file name looked for beside the tray's own executable.
inline const std::string DEFAULT_NODE_EXE_NAME = platform::executable_name("velloc-node");

struct Cli {
  // The agent executable as given (operating-system path text, relative or absolute).
  std::optional<std::filesystem::path> node_exe;
  // The configuration file as given; "node.toml" when the option is absent.
  std::filesystem::path config = "node.toml";
  // Handed unchanged to the URL launcher; never parsed.
  std::string dashboard = "http://127.0.0.1:8090/dashboard";
  bool autostart = false;

  bool operator==(const Cli&) const = default;
};

// "velloc-tray" 0.1.0 with --node-exe, -c/--config, --dashboard and the flag --autostart.
cli::Command build_tray_command();

// Parses the process arguments (`args[0]` is the program path). Help and version give an
// ExitRequest with status 0 and the text for standard output; a usage error gives status 2 and
// the text for standard error. Nothing here writes or exits.
std::variant<Cli, cli::ExitRequest> parse_tray_cli(const std::vector<std::string>& args);

}  // namespace velloc::tray
