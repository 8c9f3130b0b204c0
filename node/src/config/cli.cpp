/*
 * Builds the agent's command-line declaration and turns the parsed arguments into a Cli record.
 * parse_cli hands the declaration and the arguments to cli::parse, returns any exit request
 * unchanged, and otherwise reads the config value and the subcommand name.
 */
#include "node/src/config/cli.h"

#include <utility>

namespace velloc::node {

cli::Command build_cli_command() {
  return cli::Command{
      .name = "velloc-node",
      .version = "0.1.0",
      .about = "Velloc contributor node agent",
      .args = {cli::Arg{.id = "config",
                        .kind = cli::ArgKind::Option,
                        .short_name = 'c',
                        .long_name = "config",
                        .value_name = "CONFIG",
                        .help = "Path to the TOML config file",
                        .default_value = "node.toml"}},
      .subcommands = {cli::Command{.name = "run", .about = "Run the node agent (default)"},
                      cli::Command{.name = "detect",
                                   .about = "Detect hardware and print the report as JSON"},
                      cli::Command{.name = "id",
                                   .about =
                                       "Print this node's identity (base64 Ed25519 public key)"}},
  };
}

std::variant<Cli, cli::ExitRequest> parse_cli(std::vector<std::string> args) {
  auto parsed = cli::parse(build_cli_command(), args);
  // Help, version and usage errors return here before any field is read; the caller prints the
  // text and exits.
  if (auto* exit = std::get_if<cli::ExitRequest>(&parsed)) return std::move(*exit);
  const auto& matches = std::get<cli::Matches>(parsed);
  Cli out;
  // value_or repeats the declared default, so an absent option still gives "node.toml".
  out.config = matches.value("config").value_or("node.toml");
  // With no subcommand, command stays nullopt, which the agent treats like Run.
  if (const auto name = matches.subcommand_name()) {
    if (*name == "run") {
      out.command = CliCommand::Run;
    } else if (*name == "detect") {
      out.command = CliCommand::Detect;
    } else if (*name == "id") {
      out.command = CliCommand::Id;
    }
  }
  return out;
}

}  // namespace velloc::node
