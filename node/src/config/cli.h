// The agent's command line: the config file option and the subcommand that chooses what the
// process does (run the coordinator session, print the hardware report, print the node id).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cli.h"

namespace velloc::node {

enum class CliCommand { Run, Detect, Id };

struct Cli {
  // The configuration file path exactly as given; "node.toml" when the option is absent.
  std::string config = "node.toml";
  // Absent when no subcommand is given, which the agent treats like Run.
  std::optional<CliCommand> command;

  bool operator==(const Cli&) const = default;
};

// The declaration of the agent's command line: "velloc-node" 0.1.0, option -c/--config, and the
// subcommands run, detect and id.
cli::Command build_cli_command();

// Parses the process arguments (`args[0]` is the program path; its final component names the
// program in usage lines). Help and version give an ExitRequest with status 0 and the text for
// standard output; a usage error gives status 2 and the text for standard error. The caller
// writes the texts and ends with the status; nothing here writes or exits.
std::variant<Cli, cli::ExitRequest> parse_cli(std::vector<std::string> args);

}  // namespace velloc::node
