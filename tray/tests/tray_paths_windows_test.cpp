// Paths that reach the tray as UTF-8 text (its command line) must name the same files on
// Windows, where a path is UTF-16: a narrow std::string would be read in the C runtime's
// code page instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "tray/src/agent_paths.h"
#include "tray/src/tray_cli.h"

namespace velloc::tray {
namespace {

TEST(TrayPathsWindowsTest, NonAsciiCommandLinePathsKeepTheirCharacters) {
  const std::vector<std::string> args = {"velloc-tray", "--config", "C:\\Users\\Jos\xC3\xA9\\node.toml",
                                         "--node-exe", "D:\\\xD0\x90\xD0\xB3\xD0\xB5\xD0\xBD\xD1\x82\\velloc-node.exe"};
  const auto parsed = parse_tray_cli(args);
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  const Cli& cli = std::get<Cli>(parsed);
  EXPECT_EQ(cli.config.native(), L"C:\\Users\\Jos\u00E9\\node.toml");
  ASSERT_TRUE(cli.node_exe.has_value());
  EXPECT_EQ(cli.node_exe->native(), L"D:\\\u0410\u0433\u0435\u043D\u0442\\velloc-node.exe");
}

TEST(TrayPathsWindowsTest, ARelativeConfigJoinsANonAsciiCurrentFolder) {
  const auto cwd = [] { return Result<std::filesystem::path>(std::filesystem::path(L"C:\\Users\\\u0418\u0432\u0430\u043D")); };
  const auto joined = resolve_config_path(std::filesystem::path(L"cfg\\n\u00F6de.toml"), cwd);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->native(), L"C:\\Users\\\u0418\u0432\u0430\u043D\\cfg\\n\u00F6de.toml");
}

}  // namespace
}  // namespace velloc::tray
