/*
 * Tests the command-line parser on a command shaped like the tray's and on small commands for
 * possible values, help layout and subcommands. Each case prepends a program path or name, since
 * parse() takes the whole argument list, then checks either the matched values or the exact
 * ExitRequest. Usage errors give exit code 2 with their text in the error field; help and version
 * give code 0 with their text in the output field. Error texts share one shape: an error line,
 * optional choices, tips and usage line, then the hint to try --help.
 */
#include "common/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velloc::cli {
namespace {

// A command shaped like the tray's: value options with and without defaults, path options that
// take any bytes, a flag, no subcommands.
Command tray_command() {
  // node_exe has no default, so it stays nullopt when absent; config and dashboard fall back to
  // their defaults. Only the two path options accept bytes that are not UTF-8.
  return Command{
      .name = "velloc-tray",
      .version = "0.1.0",
      .about = "Tavrix contributor tray",
      .args = {
          Arg{.id = "node_exe",
              .long_name = "node-exe",
              .help = "Path to the node agent binary (default: velloc-node.exe next to this exe)",
              .allow_non_utf8 = true},
          Arg{.id = "config",
              .short_name = 'c',
              .long_name = "config",
              .help = "Node config passed to the agent",
              .default_value = "node.toml",
              .allow_non_utf8 = true},
          Arg{.id = "dashboard",
              .long_name = "dashboard",
              .help = "Dashboard URL for the \"Open dashboard\" item",
              .default_value = "http://127.0.0.1:8090/dashboard"},
          Arg{.id = "autostart",
              .kind = ArgKind::Flag,
              .long_name = "autostart",
              .help = "Start sharing immediately on launch"},
      }};
}

// The expected result of a successful parse; nullopt means the option was neither given nor
// defaulted.
struct Values {
  std::optional<std::string> node_exe;
  std::optional<std::string> config;
  std::optional<std::string> dashboard;
  bool autostart = false;
};

constexpr const char* kTrayUsage = "Usage: velloc-tray [OPTIONS]";

// An empty usage drops the usage paragraph, as the missing-value case expects.
std::string usage_error(const std::string& message, const std::string& usage = kTrayUsage) {
  std::string s = "error: " + message + "\n\n";
  if (!usage.empty()) s += usage + "\n\n";
  return s + "For more information, try '--help'.\n";
}

// Cases cover the value forms (separate word, --name=value, a short option with its value attached
// as in "-cb"), bytes that are not UTF-8, and each usage error. The usage line of a
// flag-with-value error lists the options already matched, so "-cx" before it adds "--config
// <CONFIG>".
TEST(CliParserTest, TrayShapedCommand) {
  const std::string kDefaultDashboard = "http://127.0.0.1:8090/dashboard";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::variant<Values, ExitRequest> expected;
  } cases[] = {
      {"defaults", {}, Values{std::nullopt, "node.toml", kDefaultDashboard, false}},
      {"all options in any order",
       {"--autostart", "--dashboard=http://h/d", "-c", "D:\\cfg\\node.toml", "--node-exe",
        "agent\\velloc-node.exe"},
       Values{"agent\\velloc-node.exe", "D:\\cfg\\node.toml", "http://h/d", true}},
      {"path values keep bytes that are not UTF-8", {"--node-exe", "a\xff", "-cb\xfe"},
       Values{"a\xff", "b\xfe", kDefaultDashboard, false}},
      {"empty value", {"--node-exe="}, Values{"", "node.toml", kDefaultDashboard, false}},
      {"flag given a value", {"--autostart=true"},
       ExitRequest{2, "",
                   usage_error("unexpected value 'true' for '--autostart' found; no more were "
                               "expected",
                               "Usage: velloc-tray --autostart")}},
      {"flag given a value after other options", {"-cx", "--autostart=1"},
       ExitRequest{2, "",
                   usage_error("unexpected value '1' for '--autostart' found; no more were "
                               "expected",
                               "Usage: velloc-tray --config <CONFIG> --autostart")}},
      {"flag followed by a word", {"--autostart", "true"},
       ExitRequest{2, "", usage_error("unexpected argument 'true' found")}},
      {"stray word", {"stray"}, ExitRequest{2, "", usage_error("unexpected argument 'stray' found")}},
      {"word after double dash", {"--", "x"},
       ExitRequest{2, "", usage_error("unexpected argument 'x' found")}},
      {"undefined option", {"--minimized"},
       ExitRequest{2, "", usage_error("unexpected argument '--minimized' found")}},
      {"flag twice", {"--autostart", "--autostart"},
       ExitRequest{2, "", usage_error("the argument '--autostart' cannot be used multiple times")}},
      {"text option not valid UTF-8", {"--dashboard", "http://\xff"},
       ExitRequest{2, "", usage_error("invalid UTF-8 was detected in one or more arguments")}},
      {"value missing", {"--node-exe"},
       ExitRequest{2, "",
                   usage_error("a value is required for '--node-exe <NODE_EXE>' but none was "
                               "supplied",
                               "")}},
      {"no help subcommand without subcommands", {"help"},
       ExitRequest{2, "", usage_error("unexpected argument 'help' found")}},
      {"version", {"-V"}, ExitRequest{0, "velloc-tray 0.1.0\n", ""}},
      {"help", {"--help"},
       ExitRequest{0,
                   "Tavrix contributor tray\n"
                   "\n"
                   "Usage: velloc-tray [OPTIONS]\n"
                   "\n"
                   "Options:\n"
                   "      --node-exe <NODE_EXE>    Path to the node agent binary (default: "
                   "velloc-node.exe next to this exe)\n"
                   "  -c, --config <CONFIG>        Node config passed to the agent [default: "
                   "node.toml]\n"
                   "      --dashboard <DASHBOARD>  Dashboard URL for the \"Open dashboard\" item "
                   "[default: http://127.0.0.1:8090/dashboard]\n"
                   "      --autostart              Start sharing immediately on launch\n"
                   "  -h, --help                   Print help\n"
                   "  -V, --version                Print version\n",
                   ""}},
  };
  const Command command = tray_command();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The program path comes first and is skipped; help and version print the command's name, not
    // this path.
    std::vector<std::string> args{"/usr/lib/velloc/velloc-tray"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = parse(command, args);
    // A Values expectation requires Matches; if the parse failed, the assertion prints its error
    // text.
    if (const auto* want = std::get_if<Values>(&c.expected)) {
      const auto* m = std::get_if<Matches>(&got);
      ASSERT_NE(m, nullptr) << std::get<ExitRequest>(got).err;
      EXPECT_EQ(m->value("node_exe"), want->node_exe);
      EXPECT_EQ(m->value("config"), want->config);
      EXPECT_EQ(m->value("dashboard"), want->dashboard);
      EXPECT_EQ(m->flag("autostart"), want->autostart);
      // The tray command has no subcommands, so none can be matched.
      EXPECT_EQ(m->subcommand_name(), std::nullopt);
    } else {
      const auto* exit = std::get_if<ExitRequest>(&got);
      ASSERT_NE(exit, nullptr);
      EXPECT_EQ(*exit, std::get<ExitRequest>(c.expected));
    }
  }
}

// A value with a space is quoted in the listed choices, a near misspelling adds a tip naming the
// similar value, and a missing value still lists the choices.
TEST(CliParserTest, PossibleValues) {
  const Command command{
      .name = "tool",
      .args = {Arg{.id = "mode",
                   .short_name = 'm',
                   .long_name = "mode",
                   .help = "How to run",
                   .default_value = "fast",
                   .possible_values = {"fast", "slow", "very slow"}}}};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> mode;  // nullopt: expect `err`
    std::string err;
  } cases[] = {
      {"default", {}, "fast", ""},
      {"allowed value", {"-m", "slow"}, "slow", ""},
      {"misspelt value", {"--mode=slwo"}, std::nullopt,
       "error: invalid value 'slwo' for '--mode <MODE>'\n"
       "  [possible values: fast, slow, \"very slow\"]\n\n"
       "  tip: a similar value exists: 'slow'\n\n"
       "For more information, try '--help'.\n"},
      {"unrelated value", {"--mode", "x"}, std::nullopt,
       "error: invalid value 'x' for '--mode <MODE>'\n"
       "  [possible values: fast, slow, \"very slow\"]\n\n"
       "For more information, try '--help'.\n"},
      {"missing value lists the choices", {"-m"}, std::nullopt,
       "error: a value is required for '--mode <MODE>' but none was supplied\n"
       "  [possible values: fast, slow, \"very slow\"]\n\n"
       "For more information, try '--help'.\n"},
      {"value not valid UTF-8", {"-m", "\xff"}, std::nullopt,
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: tool [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"tool"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = parse(command, args);
    if (c.mode) {
      ASSERT_TRUE(std::holds_alternative<Matches>(got));
      EXPECT_EQ(std::get<Matches>(got).value("mode"), c.mode);
    } else {
      ASSERT_TRUE(std::holds_alternative<ExitRequest>(got));
      // Every failure here is a usage error with code 2 and nothing in the output field.
      EXPECT_EQ(std::get<ExitRequest>(got), (ExitRequest{2, "", c.err}));
    }
  }
  // The default and the possible values follow the help text; a command without a version gets
  // only the help option, no -V.
  EXPECT_EQ(help_text(command, "tool"),
            "Usage: tool [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -m, --mode <MODE>  How to run [default: fast] [possible values: fast, slow, "
            "\"very slow\"]\n"
            "  -h, --help         Print help\n");
}

TEST(CliParserTest, HelpLayout) {
  // A wide first column with a long help text puts every help text on its own line; a
  // short-only flag is padded as if it had a long form.
  const Command wide{
      .name = "wide",
      .about = "Wide options",
      .args = {Arg{.id = "x", .kind = ArgKind::Flag, .short_name = 'x', .help = "Short only"},
               Arg{.id = "a_really_long_option_name",
                   .long_name = "a-really-long-option-name",
                   .help = std::string(60, 'w')}}};
  // With the wide first column each option's names stand on one line and its help on the next,
  // indented ten spaces; the about text and a blank line come before the usage.
  EXPECT_EQ(help_text(wide, "wide"),
            "Wide options\n"
            "\n"
            "Usage: wide [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -x\n"
            "          Short only\n"
            "      --a-really-long-option-name <A_REALLY_LONG_OPTION_NAME>\n"
            "          " +
                std::string(60, 'w') +
                "\n"
                "  -h, --help\n"
                "          Print help\n");

  const Command narrow{
      .name = "narrow",
      .args = {Arg{.id = "x", .kind = ArgKind::Flag, .short_name = 'x', .help = "Short only"}}};
  // Here the first column is as wide as "-h, --help", so "-x" is padded to that width and each
  // help text stays on its option's line, two spaces after the column.
  EXPECT_EQ(help_text(narrow, "narrow"),
            "Usage: narrow [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -x          Short only\n"
            "  -h, --help  Print help\n");
}

TEST(CliParserTest, SubcommandMatches) {
  const Command command{
      .name = "outer",
      .args = {Arg{.id = "level", .short_name = 'l', .default_value = "1"}},
      .subcommands = {Command{
          .name = "inner",
          .about = "Inner",
          .args = {Arg{.id = "verbose", .kind = ArgKind::Flag, .long_name = "verbose"}}}}};
  // The outer option given before the subcommand belongs to the outer matches only; the inner
  // matches do not see it.
  const auto got = parse(command, {"outer", "-l", "3", "inner", "--verbose"});
  ASSERT_TRUE(std::holds_alternative<Matches>(got));
  const auto& m = std::get<Matches>(got);
  EXPECT_EQ(m.value("level"), "3");
  // flag() on a value option tells whether it was given: true for "-l 3", false when only the
  // default applies, as the defaults case below checks.
  EXPECT_TRUE(m.flag("level"));
  EXPECT_EQ(m.subcommand_name(), "inner");
  ASSERT_NE(m.subcommand_matches(), nullptr);
  EXPECT_TRUE(m.subcommand_matches()->flag("verbose"));
  EXPECT_EQ(m.subcommand_matches()->value("level"), std::nullopt);

  // With no subcommand given, subcommand_matches() is null and the outer default still applies.
  const auto defaults = parse(command, {"outer"});
  ASSERT_TRUE(std::holds_alternative<Matches>(defaults));
  EXPECT_EQ(std::get<Matches>(defaults).value("level"), "1");
  EXPECT_FALSE(std::get<Matches>(defaults).flag("level"));
  EXPECT_EQ(std::get<Matches>(defaults).subcommand_matches(), nullptr);

  // A subcommand's long flag misspelt before the subcommand points at the subcommand.
  const auto misplaced = parse(command, {"outer", "--verbos", "inner"});
  ASSERT_TRUE(std::holds_alternative<ExitRequest>(misplaced));
  // The tip names the subcommand with the correct spelling, and the usage line shows [COMMAND]
  // because the command has subcommands.
  EXPECT_EQ(std::get<ExitRequest>(misplaced).err,
            "error: unexpected argument '--verbos' found\n\n"
            "  tip: 'inner --verbose' exists\n\n"
            "Usage: outer [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");
}

}  // namespace
}  // namespace velloc::cli
