/*
 * Table-driven tests of the path helpers used at start-up: telling Windows absolute paths, joining
 * a path to a Windows current folder, making the configuration path absolute, and finding the
 * agent beside the tray. Each row is named through SCOPED_TRACE, so a failure points at its case.
 * resolve_config_path is handed a lambda as its current-folder reader, which lets a case choose
 * whether reading the folder succeeds.
 */
#include "tray/src/agent_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tray/src/tray_cli.h"

namespace velloc::tray {
namespace {

TEST(AgentPaths, WindowsAbsolutePaths) {
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"C:\\cfg\\node.toml", true}, {"d:/cfg/node.toml", true},  {"\\\\server\\share\\n.toml", true},
      {"//server/share/n.toml", true}, {"\\\\.\\pipe\\x", true}, {"\\\\?\\C:\\cfg\\n.toml", true},
      {"node.toml", false},          {"cfg\\node.toml", false},  {"..\\node.toml", false},
      {"\\cfg\\node.toml", false},   {"D:node.toml", false},     {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_windows_absolute(c.path), c.absolute);
  }
}

TEST(AgentPaths, JoinsConfigToCurrentFolderByWindowsRules) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"plain name", "C:\\work", "node.toml", "C:\\work\\node.toml"},
      {"dot-dot stays", "C:\\work", "cfg\\..\\node.toml", "C:\\work\\cfg\\..\\node.toml"},
      {"parent folder stays", "C:\\work", "..\\node.toml", "C:\\work\\..\\node.toml"},
      {"folder already ends in a separator", "C:\\", "node.toml", "C:\\node.toml"},
      {"forward slash ends the folder too", "C:\\work/", "node.toml", "C:\\work/node.toml"},
      {"rooted path takes the drive", "C:\\work", "\\cfg\\node.toml", "C:\\cfg\\node.toml"},
      {"rooted path takes the UNC prefix", "\\\\srv\\share\\dir", "\\cfg\\n.toml",
       "\\\\srv\\share\\cfg\\n.toml"},
      {"drive without root stays drive-relative", "C:\\work", "D:node.toml", "D:node.toml"},
      {"absolute path replaces", "C:\\work", "D:\\cfg\\node.toml", "D:\\cfg\\node.toml"},
      {"verbatim folder resolves dot and dot-dot", "\\\\?\\C:\\work\\sub", ".\\cfg\\..\\..\\node.toml",
       "\\\\?\\C:\\work\\node.toml"},
      {"verbatim folder with forward slashes", "\\\\?\\C:\\work", "cfg/node.toml",
       "\\\\?\\C:\\work\\cfg\\node.toml"},
      {"verbatim folder and a rooted path", "\\\\?\\C:\\work", "\\cfg\\n.toml", "\\\\?\\C:\\cfg\\n.toml"},
      {"verbatim dot-dot never climbs into the prefix", "\\\\?\\C:\\w", "..\\..\\n.toml",
       "\\\\?\\C:\\n.toml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_windows_path(c.cwd, c.path), c.expected);
  }
}

// The absolute row succeeds although its reader would fail, which shows the folder is not read for
// absolute paths; the last row shows the reader's error is returned with no context added.
TEST(AgentPaths, ConfigPathIsMadeAbsoluteAgainstTheCurrentFolderOnlyWhenRelative) {
  struct Case {
    const char* name;
    const char* config;
    std::optional<std::string> cwd;  // nothing: reading the current folder fails
    std::optional<std::string> expected;  // nothing: the folder's error comes back unchanged
  };
  const Case cases[] = {
      {"relative", "node.toml", "/home/u", "/home/u/node.toml"},
      {"dot-dot is kept", "cfg/../node.toml", "/home/u", "/home/u/cfg/../node.toml"},
      {"folder ending in a separator", "node.toml", "/", "/node.toml"},
      {"absolute is used unchanged, the folder not read", "/etc/velloc/node.toml", std::nullopt,
       "/etc/velloc/node.toml"},
      {"relative with an unreadable folder", "node.toml", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own reader: with no cwd it fails with the same report the expected-error
    // branch compares against.
    auto folder = [&]() -> Result<std::filesystem::path> {
      if (!c.cwd) return Error("No such file or directory");
      return std::filesystem::path(*c.cwd);
    };
    Result<std::filesystem::path> got = resolve_config_path(c.config, folder);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << got.error().report();
      EXPECT_EQ(got->string(), *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().report(), "No such file or directory");
    }
  }
}

// The expected paths are built from DEFAULT_NODE_EXE_NAME, so the rows hold wherever
// executable_name adds a suffix; a path with no parent folder fails with "no exe dir", and an
// error from the executable lookup passes through unchanged.
TEST(AgentPaths, AgentBesideTheTray) {
  struct Case {
    const char* name;
    // A Result field lets one table hold both a found executable and a failed lookup as inputs.
    Result<std::filesystem::path> exe;
    std::string expected;  // the path, or the error report
    bool ok;
  };
  const Case cases[] = {
      {"in a folder", std::filesystem::path("/opt/velloc/velloc-tray"),
       "/opt/velloc/" + DEFAULT_NODE_EXE_NAME, true},
      {"in the root folder", std::filesystem::path("/velloc-tray"), "/" + DEFAULT_NODE_EXE_NAME, true},
      {"no parent folder", std::filesystem::path("velloc-tray"), "no exe dir", false},
      {"the system cannot tell", Error("Permission denied"), "Permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::filesystem::path> got = node_exe_beside(c.exe);
    ASSERT_EQ(got.ok(), c.ok);
    // Success rows compare the path text, failure rows the error report, against the same
    // `expected` field.
    EXPECT_EQ(c.ok ? got->string() : got.error().report(), c.expected);
  }
}

}  // namespace
}  // namespace velloc::tray
