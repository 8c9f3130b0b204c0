/*
 * Describes the tray's options to the shared command-line parser and turns what it matched into a
 * Cli. build_tray_command lists --node-exe, -c/--config, --dashboard and --autostart with their
 * help and defaults. parse_tray_cli runs cli::parse on that description and either passes its
 * ExitRequest straight back or copies each value present into a Cli, with the two path options
 * taken through text::path_from_utf8.
 */
#include "tray/src/tray_cli.h"

#include <utility>

#include <fmt/format.h>

#include "common/text.h"

namespace velloc::tray {

cli::Command build_tray_command() {
  return cli::Command{
      .name = "velloc-tray",
      .version = "0.1.0",
      .about = "Tavrix contributor tray",
      .args =
          {
              cli::Arg{.id = "node_exe",
                       .kind = cli::ArgKind::Option,
                       .long_name = "node-exe",
                       .value_name = "NODE_EXE",
                       .help = fmt::format("Path to the node agent binary (default: {} next to this {})",
                                           DEFAULT_NODE_EXE_NAME, platform::kProgramFileWord),
                       .allow_non_utf8 = true},
              cli::Arg{.id = "config",
                       .kind = cli::ArgKind::Option,
                       .short_name = 'c',
                       .long_name = "config",
                       .value_name = "CONFIG",
                       .help = "Node config passed to the agent",
                       .default_value = "node.toml",
                       .allow_non_utf8 = true},
              cli::Arg{.id = "dashboard",
                       .kind = cli::ArgKind::Option,
                       .long_name = "dashboard",
                       .value_name = "DASHBOARD",
                       .help = "Dashboard URL for the \"Open dashboard\" item",
                       .default_value = "http://127.0.0.1:8090/dashboard"},
              cli::Arg{.id = "autostart",
                       .kind = cli::ArgKind::Flag,
                       .long_name = "autostart",
                       .help = "Start sharing immediately on launch"},
          },
  };
}

// Cli's field defaults match the command's defaults ("node.toml" and the dashboard URL), so a run
// without -c gives config "node.toml" whether or not the parser reports the default as a value.
std::variant<Cli, cli::ExitRequest> parse_tray_cli(const std::vector<std::string>& args) {
  auto parsed = cli::parse(build_tray_command(), args);
  // Help, version and usage errors stop here unchanged; main prints their texts and returns their
  // status.
  if (auto* exit = std::get_if<cli::ExitRequest>(&parsed)) return std::move(*exit);
  const auto& matches = std::get<cli::Matches>(parsed);
  Cli out;
  // Only the two path options are marked allow_non_utf8 in the command; both go through
  // path_from_utf8, while the dashboard stays plain text.
  if (auto exe = matches.value("node_exe")) out.node_exe = text::path_from_utf8(*exe);
  if (auto config = matches.value("config")) out.config = text::path_from_utf8(*config);
  if (auto dashboard = matches.value("dashboard")) out.dashboard = std::move(*dashboard);
  out.autostart = matches.flag("autostart");
  return out;
}

}  // namespace velloc::tray
