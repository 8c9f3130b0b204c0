/*
 * Tests parse_tray_cli, which turns an argument vector either into a Cli of option values or into
 * a cli::ExitRequest carrying an exit status and the text for standard output and standard error.
 * Parsing cases compare the whole Cli against a default-constructed one with only the expected
 * fields changed. Exit cases check the status, fragments of the help or version text, and that
 * usage errors write to standard error alone. The help names the default agent file differently
 * per target system, so the expected strings are chosen at compile time.
 */
#include "tray/src/tray_cli.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "common/text.h"

namespace velloc::tray {
namespace {

// The help names the agent's file as the system the tray was built for spells it, and the other
// system's spelling nowhere.
#ifdef _WIN32
constexpr const char* kNodeExeHelp = "Path to the node agent binary (default: velloc-node.exe next to this exe)";
// A fragment of the other system's help line, which the Windows help must not contain.
constexpr const char* kOtherSystemsDefault = "velloc-node next to";
#else
constexpr const char* kNodeExeHelp = "Path to the node agent binary (default: velloc-node next to this program)";
// The Windows spelling of the agent's file name, which must appear nowhere in this system's help.
constexpr const char* kOtherSystemsDefault = "velloc-node.exe";
#endif

// Builds an expected Cli from the defaults with one edit applied; the table's captureless lambdas
// convert to this plain function pointer, so no edit can capture anything.
Cli with(void (*edit)(Cli&)) {
  Cli c;
  edit(c);
  return c;
}

TEST(TrayCli, ParsesOptionsIntoCli) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Cli expected;
  };
  const Case cases[] = {
      {"no options: defaults", {"velloc-tray"}, Cli{}},
      {"short config", {"velloc-tray", "-c", "cfg/node.toml"},
       with([](Cli& c) { c.config = "cfg/node.toml"; })},
      {"long config joined by =", {"velloc-tray", "--config=/etc/node.toml"},
       with([](Cli& c) { c.config = "/etc/node.toml"; })},
      {"node exe stays relative", {"velloc-tray", "--node-exe", "agent/velloc-node"},
       with([](Cli& c) { c.node_exe = "agent/velloc-node"; })},
      {"node exe and config accept non-UTF-8 path bytes",
       {"velloc-tray", "--node-exe", "bin/\xff\xfe", "-c", "\xc3("},
       with([](Cli& c) {
         // The expected paths are made by text::path_from_utf8 from the same raw bytes, so invalid
         // UTF-8 given to --node-exe and -c has to pass through the parser instead of being
         // rejected.
         c.node_exe = text::path_from_utf8("bin/\xff\xfe");
         c.config = text::path_from_utf8("\xc3(");
       })},
      {"dashboard is taken as text, not checked as a URL", {"velloc-tray", "--dashboard", "not a url"},
       with([](Cli& c) { c.dashboard = "not a url"; })},
      {"autostart flag", {"velloc-tray", "--autostart"}, with([](Cli& c) { c.autostart = true; })},
      {"options in any order",
       {"velloc-tray", "--autostart", "--dashboard=http://x", "-cn.toml", "--node-exe=a"},
       with([](Cli& c) {
         // Short -c takes its value joined with no space (-cn.toml), long options take =value, and
         // the order of options leaves the result unchanged.
         c.autostart = true;
         c.dashboard = "http://x";
         c.config = "n.toml";
         c.node_exe = "a";
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_tray_cli(c.args);
    // A failed ASSERT ends the case before std::get, which would throw on an ExitRequest.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    EXPECT_EQ(std::get<Cli>(parsed), c.expected);
  }
}

TEST(TrayCli, HelpVersionAndUsageErrorsEndTheProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_contains;  // on standard output
    bool err_written;
  };
  // Help and version exit 0 with their text on standard output; each usage error exits 2 with a
  // message on standard error. Unlike the two paths, --dashboard must be valid UTF-8.
  const Case cases[] = {
      {"--help",
       {"velloc-tray", "--help"},
       0,
       {"Tavrix contributor tray", "--node-exe <NODE_EXE>", kNodeExeHelp, "-c, --config <CONFIG>",
        "Node config passed to the agent [default: node.toml]", "--dashboard <DASHBOARD>",
        "Dashboard URL for the \"Open dashboard\" item [default: http://127.0.0.1:8090/dashboard]", "--autostart",
        "Start sharing immediately on launch"},
       false},
      {"-h", {"velloc-tray", "-h"}, 0, {"Usage: velloc-tray"}, false},
      {"--version", {"velloc-tray", "--version"}, 0, {"velloc-tray 0.1.0\n"}, false},
      {"-V", {"velloc-tray", "-V"}, 0, {"0.1.0"}, false},
      {"a value given to --autostart", {"velloc-tray", "--autostart=true"}, 2, {}, true},
      {"a stray word", {"velloc-tray", "start"}, 2, {}, true},
      {"an undefined option", {"velloc-tray", "--verbose"}, 2, {}, true},
      {"an option without its value", {"velloc-tray", "--node-exe"}, 2, {}, true},
      {"a dashboard that is not UTF-8", {"velloc-tray", "--dashboard", "http://\xff"}, 2, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_tray_cli(c.args);
    ASSERT_TRUE(std::holds_alternative<cli::ExitRequest>(parsed));
    const auto& exit = std::get<cli::ExitRequest>(parsed);
    EXPECT_EQ(exit.status, c.status);
    for (const std::string& part : c.out_contains) {
      EXPECT_NE(exit.out.find(part), std::string::npos) << part << "\n--- in ---\n" << exit.out;
    }
    // err_written is compared both ways, so help and version must also leave standard error empty.
    EXPECT_EQ(!exit.err.empty(), c.err_written) << exit.err;
    if (c.err_written) {
      EXPECT_TRUE(exit.out.empty());
    }
  }
}

TEST(TrayCli, HelpNamesOnlyTheDefaultAgentOfThisSystem) {
  // Both help flags are checked here, since the table above only looks for the usage line after
  // -h.
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto parsed = parse_tray_cli({"velloc-tray", flag});
    ASSERT_TRUE(std::holds_alternative<cli::ExitRequest>(parsed));
    const std::string& out = std::get<cli::ExitRequest>(parsed).out;
    EXPECT_NE(out.find(kNodeExeHelp), std::string::npos) << out;
    EXPECT_EQ(out.find(kOtherSystemsDefault), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace velloc::tray
