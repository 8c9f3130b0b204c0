// The agent the tray starts under Windows' own search rules for a bare program name.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/environment.h"
#include "platform/find_program.h"
#include "platform/tests/test_dir.h"
#include "platform/tests/windows_helper.h"
#include "platform/windows_support.h"
#include "tray/src/node_controller.h"

namespace velloc::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of the stand-in agent (the platform tests' helper) under `name` in the system folder,
// removed again at the end; a system folder that the test may not write to skips the test.
class SystemFolderCopy {
 public:
  SystemFolderCopy(const fs::path& system_folder, const std::wstring& name) : path_(system_folder / name) {
    std::error_code ec;
    copied_ = fs::copy_file(platform::testing::helper_program(), path_, fs::copy_options::overwrite_existing, ec);
  }
  ~SystemFolderCopy() {
    std::error_code ec;
    if (copied_) fs::remove(path_, ec);
  }
  bool copied() const { return copied_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool copied_ = false;
};

TEST(WindowsNodeController, ABareNameIsFoundInTheSystemFoldersBeforePath) {
  platform::testing::TempDir dir;
  const std::wstring name = L"velloc-test-agent-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
  const std::vector<fs::path> system_folders = platform::system_program_folders();
  ASSERT_FALSE(system_folders.empty());
  SystemFolderCopy in_system(system_folders.front(), name);
  if (!in_system.copied()) GTEST_SKIP() << "the system folder is not writable here";

  const fs::path own = dir.path() / "tray";
  const fs::path on_path = dir.path() / "on-path";
  fs::create_directories(own);
  fs::create_directories(on_path);
  fs::copy_file(platform::testing::helper_program(), on_path / name);
  const fs::path config = dir.path() / "cfg" / "node.toml";
  fs::create_directories(config.parent_path());

  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring saved(size, L'\0');
  saved.resize(::GetEnvironmentVariableW(L"PATH", saved.data(), size));
  platform::set_environment_variable("PATH", platform::win::to_utf8(on_path.native() + L";" + saved));
  // The bare name without its extension, as a user would give it.
  NodeController controller(fs::path(name).stem(), config, own);
  const Status started = controller.start();
  platform::set_environment_variable("PATH", platform::win::to_utf8(saved));
  ASSERT_TRUE(started.ok()) << started.error().report();

  const fs::path marker = config.parent_path() / "agent-ran.txt";
  std::optional<std::string> ran;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !(ran = read_text(marker)) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  controller.stop();
  ASSERT_TRUE(ran.has_value()) << "the agent did not start";
  EXPECT_TRUE(fs::equivalent(platform::win::to_wide(*ran), in_system.path())) << *ran;
}

}  // namespace
}  // namespace velloc::tray
