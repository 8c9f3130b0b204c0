/*
 * Tests the logging layer: how a filter value maps to enabled levels per target, the exact text of
 * a formatted line with and without colour, the escaping of messages and field values, the lossy
 * text of paths, that field arguments are not built for a disabled level, and how NO_COLOR decides
 * colour. The table-driven tests name each row with SCOPED_TRACE, so a failure shows which row
 * broke. The one test that installs a filter routes lines through `capture` into a mutex-guarded
 * vector, and sets the sink back to null before reading it.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/environment.h"

namespace velloc::log {
namespace {

using std::chrono::system_clock;

// Each row parses a filter value (nullopt stands for an unset variable) and asks whether one level
// is enabled for one target. The rows pin the rules: unset enables Info but not Debug, an empty
// value enables nothing (not even Error), a number such as "2" enables Warn but not Info, and one
// invalid piece such as foo=bar drops the whole value back to the unset default. Among target
// directives, the one with the longest matching prefix decides.
TEST(LogFilterTest, Directives) {
  constexpr std::string_view ws = target::kWsClient;
  constexpr std::string_view cfg = target::kConfig;
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    Level level;
    std::string_view target;
    bool enabled;
  } cases[] = {
      {"unset info", std::nullopt, Level::Info, ws, true},
      {"unset debug", std::nullopt, Level::Debug, ws, false},
      {"unset other target", std::nullopt, Level::Info, "hyper::client", true},
      {"empty enables nothing", "", Level::Warn, cfg, false},
      {"empty enables no error", "", Level::Error, cfg, false},
      {"debug", "debug", Level::Debug, ws, true},
      {"trace upper case", "TRACE", Level::Trace, ws, true},
      {"numbers", "2", Level::Info, ws, false},
      {"number warn", "2", Level::Warn, ws, true},
      {"off", "off", Level::Error, ws, false},
      {"invalid piece discards all", "debug,foo=bar", Level::Debug, ws, false},
      {"invalid piece keeps info", "debug,foo=bar", Level::Info, ws, true},
      {"empty pieces skipped", ",,debug,", Level::Debug, ws, true},
      {"target with level", "velloc_node::ws_client=debug", Level::Debug, ws, true},
      {"target with level other target", "velloc_node::ws_client=debug", Level::Info, cfg, false},
      {"prefix", "velloc_node=warn", Level::Warn, cfg, true},
      {"prefix below", "velloc_node=warn", Level::Info, cfg, false},
      {"target alone enables all", "velloc_node::config", Level::Trace, cfg, true},
      {"longest prefix wins", "warn,velloc_node::config=trace", Level::Trace, cfg, true},
      {"longest prefix wins other", "warn,velloc_node::config=trace", Level::Info, ws, false},
      {"specific off", "info,velloc_node::ws_client=off", Level::Warn, ws, false},
      {"bad target char", "velloc node=info", Level::Debug, ws, false},
      {"bad level", "velloc_node=loud", Level::Debug, ws, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh filter is parsed for every row, so no row depends on an earlier one.
    EXPECT_EQ(Filter::parse(c.value).enabled(c.level, c.target), c.enabled);
  }
}

// Every row formats at one fixed instant with colour off. The expected strings show the layout:
// microsecond timestamp, level padded to five characters, target, colon, message, then
// space-separated key=value fields and a final line feed. A message keeps its tab, CR and LF but
// shows ESC, BEL, BS, FF, DEL and C1 controls as escapes; displayed fields escape every C0
// control; debug fields use the quoted form.
TEST(LogLineTest, Format) {
  // 2026-12-14T11:30:39.000123Z
  const auto when = system_clock::time_point(std::chrono::microseconds(1797247839000123LL));
  struct Case {
    const char* name;
    Level level;
    std::string_view message;
    std::initializer_list<Field> fields;
    std::string expected;
  } cases[] = {
      {"warn with field", Level::Warn, "config file not found, using defaults",
       {display("config", std::string_view("node.toml"))},
       "2026-12-14T11:30:39.000123Z  WARN velloc_node::config: config file not found, using defaults "
       "config=node.toml\n"},
      {"error level", Level::Error, "x", {}, "2026-12-14T11:30:39.000123Z ERROR velloc_node::config: x\n"},
      {"trace level", Level::Trace, "x", {}, "2026-12-14T11:30:39.000123Z TRACE velloc_node::config: x\n"},
      {"escapes", Level::Info, "a\x1b[31m\x07\x08\x0c\x7f\xc2\x85\xc2\x9f b\tc\r\nd", {},
       "2026-12-14T11:30:39.000123Z  INFO velloc_node::config: a\\x1b[31m\\x07\\x08\\x0c\\x7f\\u{85}\\u{9f} "
       "b\tc\r\nd\n"},
      // A displayed value is outside text (a coordinator's node name, a job id): no control
      // character in it may end the line or start a forged one. Debug values keep their form.
      {"controls in displayed fields", Level::Info, "m",
       {display("node_name", std::string_view("evil\n2026-12-14T11:30:39.000123Z ERROR x: forged\r")),
        display("job", std::string_view("a\tb\x01\x1f\x1b\x7f\xc2\x85", 9)),
        display("nul", std::string_view("x\0y", 3)), debug("why", std::string_view("l1\nl2"))},
       "2026-12-14T11:30:39.000123Z  INFO velloc_node::config: m "
       "node_name=evil\\n2026-12-14T11:30:39.000123Z ERROR x: forged\\r "
       "job=a\\tb\\u{1}\\u{1f}\\x1b\\x7f\\u{85} nul=x\\0y why=\"l1\\nl2\"\n"},
      {"debug fields", Level::Info, "m",
       {debug("url", std::string_view("ws://h/\"q\"")), debug("n", 42), debug("ok", true),
        debug("rpc", std::vector<std::string>{"a:1", "b:2"})},
       "2026-12-14T11:30:39.000123Z  INFO velloc_node::config: m url=\"ws://h/\\\"q\\\"\" n=42 ok=true "
       "rpc=[\"a:1\", \"b:2\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the colour switch; false keeps SGR sequences out of the expected text.
    EXPECT_EQ(format_line(when, c.level, target::kConfig, c.message, c.fields, false), c.expected);
  }
}

// With colour on, the line must hold an ESC, yet removing every ESC [ digits-and-semicolons m
// sequence must leave exactly the uncoloured line, so colour only wraps parts and never changes
// the text.
TEST(LogLineTest, ColourWrapsPartsButKeepsText) {
  const auto when = system_clock::time_point(std::chrono::microseconds(1797247839000123LL));
  const std::string line = format_line(when, Level::Info, target::kConfig, "hello", {display("k", 1)}, true);
  EXPECT_NE(line.find('\x1b'), std::string::npos);
  // Strip the SGR sequences (ESC [ digits and semicolons m). No std::regex: g++ 12 warns
  // falsely inside it under the sanitizers.
  std::string plain;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == ';')) ++j;
      // Only a sequence ended by m is dropped; an ESC not followed by one is copied as an ordinary
      // byte.
      if (j < line.size() && line[j] == 'm') {
        // i lands on the m, and the loop's ++i steps past it.
        i = j;
        continue;
      }
    }
    plain += line[i];
  }
  EXPECT_EQ(plain, "2026-12-14T11:30:39.000123Z  INFO velloc_node::config: hello k=1\n");
}

// Written by `capture` and read by the test, so both sides take this lock.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void capture(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  // The view is copied into an owned string, so the entry outlives the caller's buffer.
  g_lines.emplace_back(line);
}

// A path goes through its own overloads (lossy UTF-8), not through the conversion of a path to
// its native string, which would pass invalid bytes on unchanged.
TEST(LogFieldTest, PathsAreLossyText) {
  struct Case {
    std::string native;
    std::string displayed;
    std::string debugged;
  };
  // The invalid-byte row runs only where _WIN32 is undefined; there the lone byte must come out as
  // U+FFFD in both the displayed and the debug form.
  const Case cases[] = {
      {"/var/lib/velloc", "/var/lib/velloc", R"("/var/lib/velloc")"},
#ifndef _WIN32
      {"/tmp/a\xff", "/tmp/a\xEF\xBF\xBD", "\"/tmp/a\xEF\xBF\xBD\""},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.displayed);
    const std::filesystem::path path(c.native);
    EXPECT_EQ(display("path", path).value, c.displayed);
    EXPECT_EQ(debug("path", path).value, c.debugged);
    EXPECT_EQ(display("text", c.native).value, c.native);  // a string is passed on as it is
  }
}

// The filter is installed at warn, so an Info call must not evaluate its field arguments: the
// counter shows the field lambda ran zero times after VLOG_INFO and once after VLOG_WARN.
TEST(LogTest, FieldsAreNotFormattedWhenDisabled) {
  install(Filter::parse("warn"), false);
  set_sink_for_testing(capture);
  int formatted = 0;
  auto field = [&] {
    ++formatted;
    return display("n", 1);
  };
  VLOG_INFO(target::kWsClient, "hidden", field());
  EXPECT_EQ(formatted, 0);
  VLOG_WARN(target::kWsClient, "shown", field());
  EXPECT_EQ(formatted, 1);
  // With the sink back at null, later log calls no longer reach g_lines.
  set_sink_for_testing(nullptr);
  std::lock_guard lock(g_lines_mutex);
  ASSERT_EQ(g_lines.size(), 1u);
  // A search rather than equality, because the line starts with the current time.
  EXPECT_NE(g_lines[0].find(" WARN velloc_node::ws_client: shown n=1\n"), std::string::npos);
}

// Only the value "1" turns colour off; unset, empty, and a lone non-UTF-8 byte all leave colour
// on.
TEST(LogTest, NoColorEnvironment) {
  struct Case {
    const char* value;
    bool color;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    platform::set_environment_variable("NO_COLOR", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    // Windows keeps the environment in UTF-16 and has no empty variables: a value it cannot
    // hold as given is no case there.
    const char* held = std::getenv("NO_COLOR");
    if ((held == nullptr) != (c.value == nullptr) || (held != nullptr && std::string(held) != c.value)) continue;
    EXPECT_EQ(color_from_environment(), c.color);
  }
  // Unsets the variable so later tests see the default.
  platform::set_environment_variable("NO_COLOR", std::nullopt);
}

}  // namespace
}  // namespace velloc::log
