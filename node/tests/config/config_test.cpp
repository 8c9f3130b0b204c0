/*
 * Tests reading the node's TOML config through load_config on a path, deserialize_node_config on
 * text, default_config, clone_node_config and identify_node_config_field. The ConfigTest fixture
 * moves into a fresh temporary folder for each test and routes log lines into a mutex-guarded
 * global list. Tests can then check that a load logged nothing or exactly one warning. Invalid
 * files must give an exact multi-line report with the file name, line and column, a caret span,
 * the cause and the invalid_input code. Valid files, missing files and the example file in the
 * source tree must give the expected NodeConfig values.
 */
#include "node/src/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "platform/tests/test_dir.h"

namespace velloc::node {
namespace {

namespace fs = std::filesystem;

// Guards g_lines. The log sink appends to it and tests read or clear it, and each side takes this
// lock.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// Sink installed by SetUp. It stores each line as an owned string so the list keeps the text after
// the call returns.
void capture_line(std::string_view line) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

// Each test runs in a fresh folder entered as the working directory, so that the config path
// is the plain "node.toml" the agent is usually given. Log lines are captured.
class ConfigTest : public ::testing::Test {
 protected:
  // Saves the old working directory before entering the temporary folder so TearDown can go back.
  // Relative paths such as "node.toml" then resolve inside the fresh folder.
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
    {
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    // Info level lets the missing-file warning reach the sink.
    log::install(log::Filter::parse("info"), false);
    log::set_sink_for_testing(&capture_line);
  }

  // Undoes SetUp in reverse order: the sink is detached before the working directory is restored.
  void TearDown() override {
    log::set_sink_for_testing(nullptr);
    fs::current_path(previous_);
  }

  // Binary mode writes the bytes unchanged, so CR LF, a byte-order mark or UTF-16 text reach the
  // loader exactly as given.
  static void write(const std::string& contents, const fs::path& name = "node.toml") {
    std::ofstream out(name, std::ios::binary);
    out << contents;
  }

  // Returns a copy taken under the lock, so the caller reads it without holding the mutex.
  static std::vector<std::string> lines() {
    std::lock_guard lock(g_lines_mutex);
    return g_lines;
  }

  // TearDown leaves this folder before the fixture is destroyed, so it is never the working
  // directory while it is removed.
  platform::testing::TempDir dir_;
  fs::path previous_;
};

// Opening of every parse-error report: the path as passed to load_config, a blank line, then the
// indented causes.
const std::string kHead = "parsing config node.toml\n\nCaused by:\n";
// The thirteen accepted keys, in the order the unknown-field message lists them.
const std::string kOneOf =
    "one of `coordinator_url`, `backend_url`, `backend_kind`, `max_concurrent_jobs`, `enroll_token`, "
    "`identity_path`, `job_total_timeout_secs`, `job_idle_timeout_secs`, `heartbeat_interval_secs`, "
    "`models_refresh_secs`, `benchmark_on_connect`, `llamacpp_dir`, `allow_distributed`";

// Reports follow the parser's span. An unknown field underlines its key and a type error
// underlines its value. Columns and carets count characters, a tab counts as one column, and the
// gutter widens with the line number. The first error in document order is reported, not the first
// key by name. CR LF line ends are left out of the quoted line.
TEST_F(ConfigTest, InvalidFilesGiveThePositionReport) {
  struct Case {
    const char* name;
    std::string contents;
    std::string expected;
  } cases[] = {
      {"key with a capital letter", "Coordinator_url = \"x\"\n",
       kHead +
           "    TOML parse error at line 1, column 1\n"
           "      |\n"
           "    1 | Coordinator_url = \"x\"\n"
           "      | ^^^^^^^^^^^^^^^\n"
           "    unknown field `Coordinator_url`, expected " +
           kOneOf + "\n    "},
      {"key with a dash", "backend_kind = \"x\"\ncoordinator-url = \"x\"\n",
       kHead +
           "    TOML parse error at line 2, column 1\n"
           "      |\n"
           "    2 | coordinator-url = \"x\"\n"
           "      | ^^^^^^^^^^^^^^^\n"
           "    unknown field `coordinator-url`, expected " +
           kOneOf + "\n    "},
      {"unknown keys reported in document order, not by name", "zeta = 1\nalpha = 2\n",
       kHead +
           "    TOML parse error at line 1, column 1\n"
           "      |\n"
           "    1 | zeta = 1\n"
           "      | ^^^^\n"
           "    unknown field `zeta`, expected " +
           kOneOf + "\n    "},
      {"type error before a key that sorts first", "max_concurrent_jobs = \"4\"\nAAA = 1\n",
       kHead +
           "    TOML parse error at line 1, column 23\n"
           "      |\n"
           "    1 | max_concurrent_jobs = \"4\"\n"
           "      |                       ^^^\n"
           "    invalid type: string \"4\", expected u32\n    "},
      {"section header of an unknown table: the key inside the brackets", "[coordinator]\nurl = \"x\"\n",
       kHead +
           "    TOML parse error at line 1, column 2\n"
           "      |\n"
           "    1 | [coordinator]\n"
           "      |  ^^^^^^^^^^^\n"
           "    unknown field `coordinator`, expected " +
           kOneOf + "\n    "},
      {"section header for a text field: the whole header", "[backend_url]\n",
       kHead +
           "    TOML parse error at line 1, column 1\n"
           "      |\n"
           "    1 | [backend_url]\n"
           "      | ^^^^^^^^^^^^^\n"
           "    invalid type: map, expected a string\n    "},
      {"u32 out of range", "max_concurrent_jobs = 4294967296\n",
       kHead +
           "    TOML parse error at line 1, column 23\n"
           "      |\n"
           "    1 | max_concurrent_jobs = 4294967296\n"
           "      |                       ^^^^^^^^^^\n"
           "    invalid value: integer `4294967296`, expected u32\n    "},
      {"u64 negative", "heartbeat_interval_secs = -1",
       kHead +
           "    TOML parse error at line 1, column 27\n"
           "      |\n"
           "    1 | heartbeat_interval_secs = -1\n"
           "      |                           ^^\n"
           "    invalid value: integer `-1`, expected u64\n    "},
      {"string for a boolean, carets over the quotes", "benchmark_on_connect = \"yes\"\n",
       kHead +
           "    TOML parse error at line 1, column 24\n"
           "      |\n"
           "    1 | benchmark_on_connect = \"yes\"\n"
           "      |                        ^^^^^\n"
           "    invalid type: string \"yes\", expected a boolean\n    "},
      {"string shown in debug form", "allow_distributed = 'a\"b\\c'\n",
       kHead +
           "    TOML parse error at line 1, column 21\n"
           "      |\n"
           "    1 | allow_distributed = 'a\"b\\c'\n"
           "      |                     ^^^^^^^\n"
           "    invalid type: string \"a\\\"b\\\\c\", expected a boolean\n    "},
      {"float for u32", "max_concurrent_jobs = 1.5\n",
       kHead +
           "    TOML parse error at line 1, column 23\n"
           "      |\n"
           "    1 | max_concurrent_jobs = 1.5\n"
           "      |                       ^^^\n"
           "    invalid type: floating point `1.5`, expected u32\n    "},
      {"integral float keeps a fraction digit", "job_total_timeout_secs = 1.0\n",
       kHead +
           "    TOML parse error at line 1, column 26\n"
           "      |\n"
           "    1 | job_total_timeout_secs = 1.0\n"
           "      |                          ^^^\n"
           "    invalid type: floating point `1.0`, expected u64\n    "},
      {"float with exponent written out", "job_idle_timeout_secs = 25e2\n",
       kHead +
           "    TOML parse error at line 1, column 25\n"
           "      |\n"
           "    1 | job_idle_timeout_secs = 25e2\n"
           "      |                         ^^^^\n"
           "    invalid type: floating point `2500.0`, expected u64\n    "},
      {"boolean for a text", "coordinator_url = true\n",
       kHead +
           "    TOML parse error at line 1, column 19\n"
           "      |\n"
           "    1 | coordinator_url = true\n"
           "      |                   ^^^^\n"
           "    invalid type: boolean `true`, expected a string\n    "},
      {"integer for a path", "identity_path = 5\n",
       kHead +
           "    TOML parse error at line 1, column 17\n"
           "      |\n"
           "    1 | identity_path = 5\n"
           "      |                 ^\n"
           "    invalid type: integer `5`, expected path string\n    "},
      {"date-time is a map", "enroll_token = 1979-05-27T07:32:00Z\n",
       kHead +
           "    TOML parse error at line 1, column 16\n"
           "      |\n"
           "    1 | enroll_token = 1979-05-27T07:32:00Z\n"
           "      |                ^^^^^^^^^^^^^^^^^^^^\n"
           "    invalid type: map, expected a string\n    "},
      {"inline table", "llamacpp_dir = { path = \"x\" }\n",
       kHead +
           "    TOML parse error at line 1, column 16\n"
           "      |\n"
           "    1 | llamacpp_dir = { path = \"x\" }\n"
           "      |                ^^^^^^^^^^^^^^\n"
           "    invalid type: map, expected path string\n    "},
      {"array over several lines: carets end with the line", "allow_distributed = [\n  true,\n]\n",
       kHead +
           "    TOML parse error at line 1, column 21\n"
           "      |\n"
           "    1 | allow_distributed = [\n"
           "      |                     ^\n"
           "    invalid type: sequence, expected a boolean\n    "},
      {"duplicate key", "backend_kind = \"a\"\nbackend_kind = \"b\"\n",
       kHead +
           "    TOML parse error at line 2, column 1\n"
           "      |\n"
           "    2 | backend_kind = \"b\"\n"
           "      | ^^^^^^^^^^^^\n"
           "    duplicate key `backend_kind` in document root\n    "},
      {"duplicate key named as written", "backend_kind = \"a\"\n  \"backend_kind\" = \"b\"\n",
       kHead +
           "    TOML parse error at line 2, column 3\n"
           "      |\n"
           "    2 |   \"backend_kind\" = \"b\"\n"
           "      |   ^^^^^^^^^^^^^^\n"
           "    duplicate key `\"backend_kind\"` in document root\n    "},
      {"duplicate key by a section header", "backend_url = \"x\"\n[backend_url]\n",
       kHead +
           "    TOML parse error at line 2, column 2\n"
           "      |\n"
           "    2 | [backend_url]\n"
           "      |  ^^^^^^^^^^^\n"
           "    duplicate key `backend_url` in document root\n    "},
      {"duplicate key inside a section is no root key", "[coordinator]\nurl = 1\nurl = 2\n",
       kHead +
           "    TOML parse error at line 3, column 1\n"
           "      |\n"
           "    3 | url = 2\n"
           "      | ^^^\n"
           "    duplicate key `url` in table `coordinator`\n    "},
      {"header extending a value points at the header", "backend_url = \"x\"\n[backend_url.path]\n",
       kHead +
           "    TOML parse error at line 2, column 2\n"
           "      |\n"
           "    2 | [backend_url.path]\n"
           "      |  ^^^^^^^^^^^^^^^^\n"
           "    Error while parsing table header: cannot redefine existing string 'backend_url.path' as table\n    "},
      {"syntax error at the end of the file", "max_concurrent_jobs =",
       kHead +
           "    TOML parse error at line 1, column 22\n"
           "      |\n"
           "    1 | max_concurrent_jobs =\n"
           "      |                      ^\n"
           "    Error while parsing key-value pair: encountered end-of-file\n    "},
      {"columns count characters, not bytes", "backend_kind = \"日本語\" extra\n",
       kHead +
           "    TOML parse error at line 1, column 22\n"
           "      |\n"
           "    1 | backend_kind = \"日本語\" extra\n"
           "      |                      ^\n"
           "    Error while parsing key-value pair: expected a comment or whitespace, saw 'e'\n    "},
      {"non-ASCII letter where a token belongs", "max_concurrent_jobs = 1 é\n",
       kHead +
           "    TOML parse error at line 1, column 25\n"
           "      |\n"
           "    1 | max_concurrent_jobs = 1 é\n"
           "      |                         ^\n"
           "    Error while parsing key-value pair: expected a comment or whitespace, saw 'é'\n    "},
      {"third bracket of a header", "[[[llamacpp_dir]]\n",
       kHead +
           "    TOML parse error at line 1, column 3\n"
           "      |\n"
           "    1 | [[[llamacpp_dir]]\n"
           "      |   ^\n"
           "    Error while parsing key: expected bare key starting character or string delimiter, saw '['\n    "},
      {"carets count characters, not bytes", "max_concurrent_jobs = \"ünï\"\n",
       kHead +
           "    TOML parse error at line 1, column 23\n"
           "      |\n"
           "    1 | max_concurrent_jobs = \"ünï\"\n"
           "      |                       ^^^^^\n"
           "    invalid type: string \"ünï\", expected u32\n    "},
      {"a tab is one column", "\tmax_concurrent_jobs\t=\t-5\n",
       kHead +
           "    TOML parse error at line 1, column 24\n"
           "      |\n"
           "    1 | \tmax_concurrent_jobs\t=\t-5\n"
           "      |                        ^^\n"
           "    invalid value: integer `-5`, expected u32\n    "},
      {"CR LF line ends stay out of the report", "backend_kind = \"x\"\r\nmax_concurrent_jobs = true\r\n",
       kHead +
           "    TOML parse error at line 2, column 23\n"
           "      |\n"
           "    2 | max_concurrent_jobs = true\n"
           "      |                       ^^^^\n"
           "    invalid type: boolean `true`, expected u32\n    "},
      {"two-digit line number widens the gutter", std::string(9, '\n') + "models_refresh_secs = \"60\"\n",
       kHead +
           "    TOML parse error at line 10, column 23\n"
           "       |\n"
           "    10 | models_refresh_secs = \"60\"\n"
           "       |                       ^^^^\n"
           "    invalid type: string \"60\", expected u64\n    "},
  };
  // Each case overwrites the same node.toml in the fixture folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.contents);
    const auto result = load_config("node.toml");
    ASSERT_FALSE(result.ok());
    // The whole report is compared, including the four spaces that follow its last newline.
    EXPECT_EQ(result.error().report(), c.expected);
    // Every parse error, whatever its kind, carries the invalid_input code.
    EXPECT_TRUE(result.error().is(ErrorCode::invalid_input));
  }
  // Failed parses log nothing; the error is only returned.
  EXPECT_TRUE(lines().empty());
}

// Dotted keys and table headers nest tables without a limit of the TOML reader's own, and it
// walks them recursively: a long enough chain used to overflow the stack.
TEST_F(ConfigTest, KeysNestedTooDeepAreAnErrorNotACrash) {
  // Builds a key of n segments joined by dots, for example dotted(3) is "x.x.x".
  const auto dotted = [](size_t n) {
    std::string key = "x";
    for (size_t i = 1; i < n; ++i) key += ".x";
    return key;
  };
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"one dotted key", dotted(200'000) + " = 1\n"},
      {"a header", "[" + dotted(200'000) + "]\n"},
      {"a header and a dotted key below it", "[" + dotted(200) + "]\n" + dotted(200) + " = 1\n"},
      {"dotted keys in nested inline tables", "a = " + std::string(200, '{') + dotted(200) + " = 1" +
                                                     std::string(200, '}') + "\n"},
  };
  // Each input goes past depth 256 in a different way: one dotted key, one header, a 200-level
  // header plus a 200-level key, or 200 inline tables plus a 200-level key. Depth therefore adds
  // up across headers, keys and inline tables.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = deserialize_node_config(c.contents);
    ASSERT_FALSE(result.ok());
    // Only the first 300 characters are printed on failure, because the message may echo a key of
    // 200 000 segments.
    EXPECT_NE(result.error().plain().find("exceeded maximum nested table depth of 256"), std::string::npos)
        << result.error().plain().substr(0, 300);
  }

  // Nesting within the limit still reaches the record reader.
  const auto shallow = deserialize_node_config("[" + dotted(100) + "]\n" + dotted(100) + " = 1\n");
  // 100 levels of header plus 100 of key make 200, below 256, so parsing gets as far as field
  // checks and rejects the unknown key x.
  ASSERT_FALSE(shallow.ok());
  EXPECT_NE(shallow.error().plain().find("unknown field `x`"), std::string::npos);
  // 200 nested arrays parse without a depth error and reach the type check, which rejects the
  // outer array for a string field.
  const auto floats = deserialize_node_config("coordinator_url = " + std::string(200, '[') + "1.5" +
                                              std::string(200, ']') + "\n");
  ASSERT_FALSE(floats.ok());
  EXPECT_NE(floats.error().plain().find("invalid type: sequence, expected a string"), std::string::npos);
}

TEST_F(ConfigTest, ValidFilesGiveTheirValuesAndDefaults) {
  // Expected values start from default_config and change only the keys the file sets, so every
  // other field must keep its default.
  NodeConfig four = default_config();
  four.max_concurrent_jobs = 4;
  NodeConfig zeros = default_config();
  zeros.max_concurrent_jobs = 0;
  zeros.heartbeat_interval_secs = 0;
  zeros.job_total_timeout_secs = 0;
  // all sets every field, including the three optional ones, so the last case checks all thirteen
  // keys.
  NodeConfig all;
  all.coordinator_url = "wss://coord.example/node/ws";
  // Spaces inside a literal string are kept as written.
  all.backend_url = " http://127.0.0.1:5000 ";
  all.backend_kind = "";
  // Largest u32 and largest TOML integer, 2^63 − 1, must both be accepted at their limits.
  all.max_concurrent_jobs = 4294967295u;
  all.enroll_token = "tok\"en";
  all.identity_path = fs::path("keys/node_identity.key");
  all.job_total_timeout_secs = 9223372036854775807u;
  all.job_idle_timeout_secs = 7;
  all.heartbeat_interval_secs = 3;
  // Written in hex, as in the file below: 0x10 is 16.
  all.models_refresh_secs = 0x10;
  all.benchmark_on_connect = false;
  all.llamacpp_dir = fs::path("C:\\llama\\b1");
  all.allow_distributed = false;

  struct Case {
    const char* name;
    std::string contents;
    NodeConfig expected;
  } cases[] = {
      {"empty file", "", default_config()},
      {"comments only", "# nothing here\n   # nor here\n\n", default_config()},
      {"one key", "max_concurrent_jobs = 4\n", four},
      {"zero accepted everywhere",
       "max_concurrent_jobs = 0\nheartbeat_interval_secs = 0\njob_total_timeout_secs = -0\n", zeros},
      {"byte-order mark", "\xEF\xBB\xBFmax_concurrent_jobs = 4\n", four},
      {"all thirteen keys",
       "coordinator_url = \"\"\"\nwss://coord.example/node/ws\"\"\"\n"
       "backend_url = ' http://127.0.0.1:5000 '\n"
       "\"backend_kind\" = \"\"\n"
       "max_concurrent_jobs = 4_294_967_295\n"
       "enroll_token = \"tok\\\"en\"\n"
       "identity_path = \"keys/node_identity.key\"\n"
       "job_total_timeout_secs = 9223372036854775807\n"
       "job_idle_timeout_secs = +7\n"
       "heartbeat_interval_secs = 3 # seconds\n"
       "models_refresh_secs = 0x10\n"
       "benchmark_on_connect = false\n"
       "llamacpp_dir = 'C:\\llama\\b1'\n"
       "allow_distributed = false\n",
       all},
  };
  // The rows cover TOML forms the reader must accept. These include a multi-line basic string
  // whose first newline is dropped, a literal string keeping backslashes, a quoted key, digit
  // underscores, a plus sign, -0 read as zero, hex, a trailing comment and a leading byte-order
  // mark.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.contents);
    const auto result = load_config("node.toml");
    // On failure the full report is printed, to show which key the reader rejected.
    ASSERT_TRUE(result.ok()) << result.error().report();
    EXPECT_EQ(*result, c.expected);
  }
  // Loading an existing valid file logs nothing.
  EXPECT_TRUE(lines().empty());
}

// A missing file is no error: load_config returns the defaults and logs one WARN line naming the
// path as given, even when it is empty.
TEST_F(ConfigTest, MissingFileWarnsAndGivesDefaults) {
  struct Case {
    const char* name;
    std::string path;
    std::string field;
  } cases[] = {
      {"no such file", "node.toml", " config=node.toml\n"},
      {"no such folder", "missing/node.toml", " config=missing/node.toml\n"},
      {"empty path", "", " config=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared before each case, because each case must log exactly one line of its own.
      std::lock_guard lock(g_lines_mutex);
      g_lines.clear();
    }
    const auto result = load_config(c.path);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, default_config());
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("  WARN velloc_node::config: config file not found, using defaults" + c.field),
              std::string::npos)
        << logged[0];
  }
}

TEST_F(ConfigTest, FolderAtThePathIsAReadError) {
  // A folder at the config path makes the read fail. The report starts with "reading config"
  // instead of "parsing config" and ends with the system's is_a_directory message.
  fs::create_directory("node.toml");
  const auto result = load_config("node.toml");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().report(), "reading config node.toml\n\nCaused by:\n    " +
                                         std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(lines().empty());
}

TEST_F(ConfigTest, Utf16FileIsNotUtf8) {
  // "max_concurrent_jobs = 4" as Windows Notepad saves "Unicode" text: UTF-16 LE with its mark.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII byte followed by a zero byte is its UTF-16 LE form.
  for (char c : std::string_view("max_concurrent_jobs = 4\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  write(utf16);
  const auto result = load_config("node.toml");
  ASSERT_FALSE(result.ok());
  // The 0xFF 0xFE mark is not valid UTF-8, so the read fails before any TOML parsing, under
  // "reading config".
  EXPECT_EQ(result.error().report(),
            "reading config node.toml\n\nCaused by:\n    stream did not contain valid UTF-8");
}

TEST_F(ConfigTest, CloneIsIndependent) {
  NodeConfig original = default_config();
  original.coordinator_url = "wss://a.example/node/ws";
  original.enroll_token = "token";
  original.identity_path = fs::path("id.key");
  original.llamacpp_dir = fs::path("llama");
  original.max_concurrent_jobs = 3;

  // The copy must own new buffers. The differing data() pointers show the strings were not shared.
  NodeConfig copy = clone_node_config(original);
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.coordinator_url.data(), original.coordinator_url.data());
  EXPECT_NE(copy.enroll_token->data(), original.enroll_token->data());

  // Changing and resetting the original afterwards must leave every copied field as it was.
  original.coordinator_url.replace(0, 3, "ws:");
  *original.enroll_token = "other";
  *original.identity_path = "elsewhere.key";
  original.llamacpp_dir.reset();
  EXPECT_EQ(copy.coordinator_url, "wss://a.example/node/ws");
  EXPECT_EQ(copy.enroll_token, "token");
  EXPECT_EQ(copy.identity_path, fs::path("id.key"));
  EXPECT_EQ(copy.llamacpp_dir, fs::path("llama"));
}

// The example file at the top of the tree documents every key: it must load to exactly the
// defaults, name all thirteen keys (the optional ones as commented-out lines, TOML having no
// null), and its commented-out examples must be valid values once uncommented.
TEST_F(ConfigTest, ExampleFileIsTheDefaults) {
  // VELLOC_SOURCE_DIR locates the source tree, so the test reads the real example file, not a copy
  // in the temporary folder.
  const fs::path example = fs::path(VELLOC_SOURCE_DIR) / "node.example.toml";
  const auto loaded = load_config(example.string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().report();
  EXPECT_EQ(*loaded, default_config());
  EXPECT_TRUE(lines().empty());

  std::ifstream in(example, std::ios::binary);
  ASSERT_TRUE(in);
  std::set<NodeConfigField> named;
  std::string uncommented;
  // Rebuilds the file line by line. A line whose text before " = " names a field, after an
  // optional "# " prefix, is kept uncommented. Every other line is kept as read, so enabling all
  // examples leaves ordinary comments in place.
  for (std::string line; std::getline(in, line);) {
    std::string_view text(line);
    const bool commented = text.starts_with("# ");
    if (commented) text.remove_prefix(2);
    const size_t equals = text.find(" = ");
    const auto field = equals == std::string_view::npos ? std::nullopt
                                                        : identify_node_config_field(text.substr(0, equals));
    if (field) {
      // A field named twice would make the rebuilt text a duplicate-key error, so it is caught
      // here with the offending line.
      EXPECT_TRUE(named.insert(*field).second) << "named twice: " << line;
      uncommented.append(text);
    } else {
      uncommented.append(line);
    }
    uncommented += '\n';
  }
  // Every field must be named once. The count is compared with the enum value of AllowDistributed
  // plus one.
  EXPECT_EQ(named.size(), static_cast<size_t>(NodeConfigField::AllowDistributed) + 1);

  const auto examples = deserialize_node_config(uncommented);
  ASSERT_TRUE(examples.ok()) << examples.error().report();
  // The three optional fields must appear as commented examples, so they are set once uncommented.
  EXPECT_TRUE(examples->enroll_token && examples->identity_path && examples->llamacpp_dir);
  // With those three cleared, every other key must still equal its default. Any commented example
  // of another key must therefore show the default value.
  NodeConfig without_optionals = *examples;
  without_optionals.enroll_token.reset();
  without_optionals.identity_path.reset();
  without_optionals.llamacpp_dir.reset();
  EXPECT_EQ(without_optionals, default_config());
}

}  // namespace
}  // namespace velloc::node
