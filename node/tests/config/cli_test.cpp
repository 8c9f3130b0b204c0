/*
 * Tests parse_cli, which reads an argument list whose first entry is the program path. It returns
 * either a Cli holding the config path and an optional subcommand, or an ExitRequest holding a
 * status, standard-output text and standard-error text. One table covers every accepted form, help
 * and version output with status 0, and usage errors with status 2 whose full text is compared. A
 * second table checks that the usage line in errors takes its program name from the file name of
 * the first argument, and falls back to velloc-node when none is usable.
 */
#include "node/src/config/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace velloc::node {
namespace {

// Usage line for a program path of "velloc-node". The second test shows it is also used when the
// path gives no usable file name.
constexpr const char* kUsage = "Usage: velloc-node [OPTIONS] [COMMAND]";

// The text of a usage error: message, optional usage line, and the hint.
std::string usage_error(const std::string& message, const std::string& usage = kUsage) {
  // Every plain usage error follows this layout: message, blank line, usage line, blank line, then
  // the help hint. An empty usage drops the middle block, as the missing-value cases expect.
  std::string s = "error: " + message + "\n\n";
  if (!usage.empty()) s += usage + "\n\n";
  return s + "For more information, try '--help'.\n";
}

const std::string kTopHelp =
    "Velloc contributor node agent\n"
    "\n"
    "Usage: velloc-node [OPTIONS] [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  run     Run the node agent (default)\n"
    "  detect  Detect hardware and print the report as JSON\n"
    "  id      Print this node's identity (base64 Ed25519 public key)\n"
    "  help    Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>  Path to the TOML config file [default: node.toml]\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

const std::string kDetectHelp =
    "Detect hardware and print the report as JSON\n"
    "\n"
    "Usage: velloc-node detect\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

const std::string kHelpHelp =
    "Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Usage: velloc-node help [COMMAND]...\n"
    "\n"
    "Arguments:\n"
    "  [COMMAND]...  Print help for the subcommand(s)\n";

const std::string kVersion = "velloc-node 0.1.0\n";

// Builds an expected Cli. command stays empty when no subcommand was given, which is distinct from
// an explicit run.
Cli cli(std::string config, std::optional<CliCommand> command = std::nullopt) {
  return Cli{std::move(config), command};
}

// Help and version text go to standard output with status 0 and nothing on standard error.
cli::ExitRequest out(std::string text) { return {0, std::move(text), ""}; }
// Usage errors go to standard error with status 2 and nothing on standard output.
cli::ExitRequest err(std::string text) { return {2, "", std::move(text)}; }

// The rows fix several rules. An option value is taken verbatim even when it looks like a
// subcommand, "help", "=" or a single dash. A following "--help" or "--" counts as a missing value
// instead. Options are accepted only before the subcommand. --help wins over later errors. A
// short-flag cluster is read left to right, so -Vh prints the version while -xh fails on x. Once
// --config has been given, later errors show "--config <CONFIG>" as the usage line.
TEST(CliTest, ParsesEveryForm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path "velloc-node"
    std::variant<Cli, cli::ExitRequest> expected;
  } cases[] = {
      {"no arguments runs with the default config", {}, cli("node.toml")},
      {"tray form", {"--config", "/home/u/Velloc/node.toml", "run"},
       cli("/home/u/Velloc/node.toml", CliCommand::Run)},
      {"relative path kept as given", {"-c", "cfg/../node.toml"}, cli("cfg/../node.toml")},
      {"short with separate value", {"-c", "a.toml", "detect"}, cli("a.toml", CliCommand::Detect)},
      {"short with joined value", {"-ca.toml"}, cli("a.toml")},
      {"short with equals", {"-c=a.toml"}, cli("a.toml")},
      {"long with equals", {"--config=a.toml", "id"}, cli("a.toml", CliCommand::Id)},
      {"long with equals and nothing after", {"--config="}, cli("")},
      {"short with equals and nothing after", {"-c="}, cli("")},
      {"empty separate value", {"--config", ""}, cli("")},
      {"value containing equals", {"--config=a=b"}, cli("a=b")},
      {"value that names a subcommand", {"-c", "run"}, cli("run")},
      {"value that is help", {"--config", "help"}, cli("help")},
      {"lone dash is a value", {"-c", "-"}, cli("-")},
      {"run", {"run"}, cli("node.toml", CliCommand::Run)},
      {"detect", {"detect"}, cli("node.toml", CliCommand::Detect)},
      {"id", {"id"}, cli("node.toml", CliCommand::Id)},
      {"double dash alone", {"--"}, cli("node.toml")},

      {"help long", {"--help"}, out(kTopHelp)},
      {"help short", {"-h"}, out(kTopHelp)},
      {"help subcommand", {"help"}, out(kTopHelp)},
      {"help after an option", {"-c", "x", "help"}, out(kTopHelp)},
      {"help wins over a later error", {"--help", "--bogus"}, out(kTopHelp)},
      {"help of detect", {"help", "detect"}, out(kDetectHelp)},
      {"detect --help", {"detect", "--help"}, out(kDetectHelp)},
      {"detect -h", {"detect", "-h"}, out(kDetectHelp)},
      {"help of help", {"help", "help"}, out(kHelpHelp)},
      {"version long", {"--version"}, out(kVersion)},
      {"version short", {"-V"}, out(kVersion)},
      {"version in a cluster", {"-Vh"}, out(kVersion)},

      {"option after the subcommand", {"run", "--config", "x.toml"},
       err(usage_error("unexpected argument '--config' found", "Usage: velloc-node run"))},
      {"short option after the subcommand", {"detect", "-c", "x"},
       err(usage_error("unexpected argument '-c' found", "Usage: velloc-node detect"))},
      {"version is not on subcommands", {"id", "-V"},
       err(usage_error("unexpected argument '-V' found", "Usage: velloc-node id"))},
      {"extra argument after the subcommand", {"run", "extra"},
       err(usage_error("unexpected argument 'extra' found", "Usage: velloc-node run"))},
      {"second subcommand", {"run", "detect"},
       err(usage_error("unexpected argument 'detect' found", "Usage: velloc-node run"))},
      {"given twice, short", {"-c", "a", "-c", "b"},
       err(usage_error("the argument '--config <CONFIG>' cannot be used multiple times"))},
      {"given twice, joined", {"-ca", "--config=b"},
       err(usage_error("the argument '--config <CONFIG>' cannot be used multiple times"))},
      {"value missing at the end", {"--config"},
       err(usage_error("a value is required for '--config <CONFIG>' but none was supplied", ""))},
      {"value missing before another option", {"-c", "--help"},
       err(usage_error("a value is required for '--config <CONFIG>' but none was supplied", ""))},
      {"value missing before double dash", {"-c", "--"},
       err(usage_error("a value is required for '--config <CONFIG>' but none was supplied", ""))},
      {"unknown long option", {"--foo"}, err(usage_error("unexpected argument '--foo' found"))},
      {"unknown short option", {"-x"}, err(usage_error("unexpected argument '-x' found"))},
      {"help before an unknown short in a cluster", {"-hx"}, out(kTopHelp)},
      {"unknown short before help in a cluster", {"-xh"},
       err(usage_error("unexpected argument '-x' found"))},
      {"misspelt long option", {"--conf", "x"},
       err("error: unexpected argument '--conf' found\n\n"
           "  tip: a similar argument exists: '--config'\n\n"
           "Usage: velloc-node --config <CONFIG>\n\n"
           "For more information, try '--help'.\n")},
      {"unknown option after a given one", {"-c", "x", "--foo"},
       err(usage_error("unexpected argument '--foo' found", "Usage: velloc-node --config <CONFIG>"))},
      {"value for the version flag", {"--version=1"},
       err(usage_error("unexpected value '1' for '--version' found; no more were expected",
                       "Usage: velloc-node --version"))},
      {"subcommand in other letter case", {"DETECT"},
       err(usage_error("unrecognized subcommand 'DETECT'"))},
      {"misspelt subcommand", {"detec"},
       err("error: unrecognized subcommand 'detec'\n\n"
           "  tip: a similar subcommand exists: 'detect'\n\n" +
           std::string(kUsage) + "\n\nFor more information, try '--help'.\n")},
      {"subcommand after double dash", {"--", "run"},
       err("error: unexpected argument 'run' found\n\n"
           "  tip: subcommand 'run' exists; to use it, remove the '--' before it\n\n" +
           std::string(kUsage) + "\n\nFor more information, try '--help'.\n")},
      {"help of an unknown subcommand", {"help", "DETECT"},
       err(usage_error("unrecognized subcommand 'DETECT'"))},
      {"help with too many names", {"help", "detect", "extra"},
       err(usage_error("unrecognized subcommand 'extra'", "Usage: velloc-node detect"))},
      {"value not valid UTF-8", {"--config", "a\xff.toml"},
       err(usage_error("invalid UTF-8 was detected in one or more arguments"))},
      {"joined value not valid UTF-8", {"-c\xc3"},
       err(usage_error("invalid UTF-8 was detected in one or more arguments"))},
      {"subcommand not valid UTF-8", {"\xff"},
       err(usage_error("unrecognized subcommand '\xef\xbf\xbd'"))},
      {"long option not valid UTF-8", {"--\xff"},
       err(usage_error("unexpected argument '--\xef\xbf\xbd' found"))},
  };
  // The program path is prepended because parse_cli takes the full argument list, first entry
  // included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"velloc-node"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = parse_cli(args);
    // A Cli case compares only config and command. An ExitRequest case compares status and both
    // output texts.
    if (const auto* want = std::get_if<Cli>(&c.expected)) {
      const auto* have = std::get_if<Cli>(&got);
      // If an error came back instead of a Cli, its text is printed to show why parsing failed.
      ASSERT_NE(have, nullptr) << std::get<cli::ExitRequest>(got).err;
      EXPECT_EQ(have->config, want->config);
      EXPECT_EQ(have->command, want->command);
    } else {
      const auto* have = std::get_if<cli::ExitRequest>(&got);
      // A Cli returned where an exit was expected fails here before the fields are read.
      ASSERT_NE(have, nullptr);
      const auto& exit = std::get<cli::ExitRequest>(c.expected);
      EXPECT_EQ(have->status, exit.status);
      EXPECT_EQ(have->out, exit.out);
      EXPECT_EQ(have->err, exit.err);
    }
  }
}

// The usage line names the program by the last path component of the first argument, and a
// trailing separator is ignored. An empty path, a ".." component or invalid UTF-8 fall back to
// velloc-node. A subcommand's usage is the program name followed by the subcommand.
TEST(CliTest, UsageNamesTheProgramFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {"path with folders", {"/opt/velloc/velloc-node.exe", "--foo"},
       "Usage: velloc-node.exe [OPTIONS] [COMMAND]"},
      {"trailing separator", {"bin/agent/", "--foo"}, "Usage: agent [OPTIONS] [COMMAND]"},
      {"subcommand of a renamed program", {"./agent", "run", "--foo"}, "Usage: agent run"},
      {"help of a subcommand", {"./agent", "help", "id", "x"}, "Usage: agent id"},
      {"empty program path", {"", "--foo"}, kUsage},
      {"no file name", {"/usr/bin/..", "--foo"}, kUsage},
      {"program name not valid UTF-8", {"/bin/vel\xff", "--foo"}, kUsage},
      // Without a program name a subcommand's usage shows its own name alone.
      {"subcommand without program name", {"", "run", "--foo"}, "Usage: run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row ends in an unknown option or extra name, so each must produce a usage error
    // showing the derived name.
    const auto got = parse_cli(c.args);
    const auto* exit = std::get_if<cli::ExitRequest>(&got);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    // The usage line is matched together with the blank lines around it, so text inside another
    // line cannot match by accident.
    EXPECT_NE(exit->err.find("\n\n" + c.usage + "\n\n"), std::string::npos) << exit->err;
  }
  // No argument list at all: nothing to parse, the command name is the program name.
  const auto empty = parse_cli({});
  // An empty list still parses, to a default-constructed Cli rather than to an error.
  ASSERT_TRUE(std::holds_alternative<Cli>(empty));
  EXPECT_EQ(std::get<Cli>(empty), Cli{});
}

}  // namespace
}  // namespace velloc::node
