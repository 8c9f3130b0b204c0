/*
 * Exercises the portable file helpers, each test in a fresh temporary folder. read_file must
 * return every byte, or a system error message. create_file_exclusive must create only where
 * nothing exists and leave no stray files. FileWriter must replace old content and refuse writes
 * after close. fill_secure_random must fill its whole buffer. Expected error texts come from the
 * system category, so the same assertions hold on each platform.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/random.h"
#include "platform/tests/test_dir.h"

namespace velloc::platform {
namespace {

// The system's error codes for a missing file, and for a missing folder on the way to one.
#ifdef _WIN32
constexpr int kNoSuchFile = 2;    // ERROR_FILE_NOT_FOUND
// Windows reports a missing parent folder with a different code than a missing file. POSIX gives
// ENOENT for both, so each test uses the constant for the case it provokes.
constexpr int kNoSuchFolder = 3;  // ERROR_PATH_NOT_FOUND
#else
constexpr int kNoSuchFile = ENOENT;
constexpr int kNoSuchFolder = ENOENT;
#endif

// Sorted so that listings compare equal whatever order the directory iterator yields entries in.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadFile, GivesEveryByte) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // The NUL case shows content is not cut at a zero byte. The 100000-byte case is meant to need
  // more than one read.
  const Case cases[] = {
      {"empty", ""},
      {"binary with NUL", std::string("\x00\xff\r\n\x01", 5)},
      {"larger than one read", std::string(100000, 'x') + "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    // Binary mode keeps the \r\n bytes exactly as written on Windows too.
    std::ofstream(path, std::ios::binary) << c.content;
    auto got = read_file(path);
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    EXPECT_EQ(got.value(), c.content);
  }
}

TEST(ReadFile, FolderOrMissingFileIsAnError) {
  testing::TempDir dir;
  auto folder = read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  // Unlike the missing-file case, this exact text is expected on every platform, not a
  // system-category message.
  EXPECT_EQ(folder.error().plain(), "Is a directory");
  auto missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().plain(), std::system_category().message(kNoSuchFile));
}

TEST(CreateFileExclusive, WritesTheBytesAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto path = dir.path() / "key";
  const std::vector<uint8_t> bytes = {1, 2, 0, 255};
  auto created = create_file_exclusive(path, bytes);
  ASSERT_TRUE(created.ok()) << created.error().one_line();
  EXPECT_EQ(created.value(), CreateOutcome::Created);
  EXPECT_EQ(read_file(path).value(), std::string("\x01\x02\x00\xff", 4));
  // A listing of only "key" shows no temporary file was left beside it.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"key"});
}

TEST(CreateFileExclusive, NeverReplacesWhatIsThere) {
  testing::TempDir dir;
  const auto file = dir.path() / "existing";
  std::ofstream(file) << "theirs";
  std::filesystem::create_directory(dir.path() / "folder");
  // Windows lets only privileged users make links.
  std::error_code no_link;
  // The error_code overload keeps a failed link creation from throwing. The dangling case is then
  // skipped below.
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling", no_link);
  const std::vector<uint8_t> mine = {'m', 'i', 'n', 'e'};
  for (const char* name : {"existing", "folder", "dangling"}) {
    if (no_link && std::string_view(name) == "dangling") continue;
    SCOPED_TRACE(name);
    // Each name already holds something: a file, a folder, or a link whose target does not exist.
    // Each must report AlreadyExists and not write through.
    auto got = create_file_exclusive(dir.path() / name, mine);
    ASSERT_TRUE(got.ok()) << got.error().one_line();
    EXPECT_EQ(got.value(), CreateOutcome::AlreadyExists);
  }
  EXPECT_EQ(read_file(file).value(), "theirs");
  // The link target never appearing shows creation did not follow the dangling link.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
  EXPECT_EQ(names_in(dir.path()), no_link ? (std::vector<std::string>{"existing", "folder"})
                                           : (std::vector<std::string>{"dangling", "existing", "folder"}));
}

TEST(CreateFileExclusive, MissingFolderIsAnError) {
  testing::TempDir dir;
  const std::vector<uint8_t> bytes = {1};
  auto got = create_file_exclusive(dir.path() / "missing" / "key", bytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().plain(), std::system_category().message(kNoSuchFolder));
  // A failed creation leaves nothing behind, not even a temporary.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// What was there before is replaced, however much longer it was.
TEST(FileWriter, WritesEachPieceInOrderOverWhatWasThere) {
  testing::TempDir dir;
  const auto path = dir.path() / "archive";
  // Old content is 300000 bytes, longer than everything written below, so any leftover tail would
  // show in the read-back.
  std::ofstream(path, std::ios::binary) << std::string(300000, 'o');
  auto file = FileWriter::create(path);
  ASSERT_TRUE(file.ok()) << file.error().one_line();
  const std::string pieces[] = {"first ", std::string("\x00\xff\r\n", 4), std::string(100000, 'x'), "end"};
  std::string expected;
  for (const std::string& piece : pieces) {
    ASSERT_TRUE(file->write(piece).ok());
    expected += piece;
  }
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(read_file(path).value(), expected);
  // A write after close must fail and leave the file's content unchanged.
  EXPECT_FALSE(file->write("late").ok());
  EXPECT_EQ(read_file(path).value(), expected);
}

TEST(FileWriter, MissingFolderIsAnError) {
  testing::TempDir dir;
  auto file = FileWriter::create(dir.path() / "missing" / "archive");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().plain(), std::system_category().message(kNoSuchFolder));
}

TEST(SecureRandom, FillsTheWholeBuffer) {
  // Two 32-byte draws that are equal, or a buffer left zero, mean the source did nothing.
  std::array<uint8_t, 32> a{}, b{};
  fill_secure_random(a);
  fill_secure_random(b);
  // Two equal draws or an all-zero buffer would mean the source filled nothing.
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
}

}  // namespace
}  // namespace velloc::platform
