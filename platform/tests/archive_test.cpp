/*
 * Tests extract_zip against archives built with testing::write_zip inside a fresh temporary folder
 * per test. The cases cover unpacking files, folders and links with their executable bits,
 * replacing existing files, taking odd names literally, refusing any archive whose entries or
 * links reach outside the destination, not writing through links already there, failing on a
 * half-done write, and naming unreadable archives. Results are checked through tree_of and
 * content_of. FileSizeLimit provokes a write failure without filling a disk.
 */
#include "platform/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/tests/test_dir.h"
#include "platform/tests/zip_writer.h"

namespace velloc::platform {
namespace {

namespace fs = std::filesystem;
using testing::ZipEntry;

// Every path below `root`, relative and sorted, folders with a trailing '/'.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> names;
  // The default iterator does not descend into links to folders, so such a link is listed once and
  // its target's contents are not.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().lexically_relative(root).string();
    // is_directory follows links, so the is_symlink test keeps a link to a folder without the '/';
    // that is how "bin/libggml.so" and "lib/" differ in the expected lists.
    if (it->is_directory() && !it->is_symlink()) name += '/';
    names.push_back(name);
  }
  // Byte order puts upper case first, so "README" sorts before "bin/".
  std::sort(names.begin(), names.end());
  return names;
}

std::string content_of(const fs::path& path) {
  Result<std::string> bytes = read_file(path);
  // A failed read yields a marker text instead of an error, so a missing file shows up as an
  // ordinary mismatch in EXPECT_EQ.
  return bytes ? *bytes : "<unreadable>";
}

// Lowers this process's file size limit while it lives, SIGXFSZ ignored: a write past the
// limit then fails with EFBIG as a write to a full disk fails with ENOSPC, for root as well.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit lowered = saved_;
    // The soft limit may not exceed the hard one, so the request is capped at rlim_max to keep
    // setrlimit from refusing it.
    lowered.rlim_cur = std::min(bytes, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    // Left at its default, SIGXFSZ would end the whole test process on the first write past the
    // limit instead of letting the write fail.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

bool is_executable(const fs::path& path) {
  struct stat st {};
  // Only the owner's execute bit is checked.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(ExtractZip, UnpacksFilesFoldersAndLinksKeepingExecutableBits) {
  testing::TempDir tmp;
  const fs::path zip = tmp.path() / "good.zip";
  const fs::path dest = tmp.path() / "dest";
  fs::create_directory(dest);
  // Both links are relative, and "../lib/libggml.so.1" from bin stays inside the destination, so
  // extraction must accept it.
  testing::write_zip(zip, {
                              ZipEntry::folder("lib/"),
                              ZipEntry::file("lib/libggml.so.1", "library", 0644),
                              ZipEntry::link("lib/libggml.so", "libggml.so.1"),
                              ZipEntry::file("bin/rpc-server", "#!/bin/sh\n", 0755),
                              ZipEntry::link("bin/libggml.so", "../lib/libggml.so.1"),
                              ZipEntry::file("README", "", 0644),
                          });

  ASSERT_TRUE(extract_zip(zip, dest).ok());

  EXPECT_EQ(tree_of(dest), (std::vector<std::string>{"README", "bin/", "bin/libggml.so", "bin/rpc-server", "lib/",
                                                     "lib/libggml.so", "lib/libggml.so.1"}));
  EXPECT_EQ(content_of(dest / "bin/rpc-server"), "#!/bin/sh\n");
  EXPECT_TRUE(is_executable(dest / "bin/rpc-server"));
  EXPECT_FALSE(is_executable(dest / "lib/libggml.so.1"));
  // Reading through the link gets the library's bytes, which shows the link was made with its
  // relative target.
  EXPECT_EQ(content_of(dest / "bin/libggml.so"), "library");  // the link resolves inside
  EXPECT_EQ(content_of(dest / "README"), "");
}

TEST(ExtractZip, ReplacesExistingFilesAndKeepsOthers) {
  testing::TempDir tmp;
  const fs::path zip = tmp.path() / "update.zip";
  const fs::path dest = tmp.path() / "dest";
  fs::create_directories(dest / "bin");
  { std::ofstream(dest / "bin/rpc-server") << "old and longer content"; }
  { std::ofstream(dest / "kept.txt") << "kept"; }
  testing::write_zip(zip, {ZipEntry::file("bin/rpc-server", "new", 0755)});

  ASSERT_TRUE(extract_zip(zip, dest).ok());
  EXPECT_EQ(content_of(dest / "bin/rpc-server"), "new");
  EXPECT_TRUE(is_executable(dest / "bin/rpc-server"));
  EXPECT_EQ(content_of(dest / "kept.txt"), "kept");
}

TEST(ExtractZip, TakesPathsWithQuotesAndBracketsLiterally) {
  testing::TempDir tmp;
  // Quote, brackets and asterisk are characters that shell quoting and glob patterns treat
  // specially; both the archive path and the entry name use them.
  const fs::path folder = tmp.path() / "it's [x] *";
  fs::create_directory(folder);
  const fs::path zip = folder / "a'b[1].zip";
  testing::write_zip(zip, {ZipEntry::file("o'k [2].txt", "data")});

  ASSERT_TRUE(extract_zip(zip, folder).ok());
  EXPECT_EQ(content_of(folder / "o'k [2].txt"), "data");
}

// Each archive starts with a harmless file: a refused archive must leave nothing behind, not
// even the entries before the bad one.
TEST(ExtractZip, RefusesArchivesThatReachOutsideTheDestination) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> bad;
    const char* reason;
  };
  // Each reason is matched as a substring of the second message in the error chain.
  const Case cases[] = {
      {"parent component", {ZipEntry::file("../evil", "x")}, "entry \"../evil\" leaves the destination folder"},
      {"parent inside the name", {ZipEntry::file("a/../../evil", "x")}, "leaves the destination folder"},
      {"backslash parent", {ZipEntry::file("a\\..\\..\\evil", "x")}, "leaves the destination folder"},
      {"absolute name", {ZipEntry::file("/tmp/evil", "x")}, "leaves the destination folder"},
      {"drive letter", {ZipEntry::file("C:evil", "x")}, "leaves the destination folder"},
      {"link to an absolute path", {ZipEntry::link("evil", "/etc")}, "points outside the destination folder"},
      {"link above the destination", {ZipEntry::link("d/evil", "../../outside")}, "points outside"},
      {"link climbing after descending", {ZipEntry::link("d/l", "."), ZipEntry::link("evil", "d/l/../..")},
       "points outside"},
      {"file below a link", {ZipEntry::link("lib", "sub"), ZipEntry::file("lib/x", "x")}, "lies below a link"},
      {"file below a later link", {ZipEntry::file("lib/x", "x"), ZipEntry::link("lib", "sub")}, "lies below a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path zip = tmp.path() / "bad.zip";
    // The destination is nested one level down, so an entry escaping to its parent lands in tmp/a,
    // where the last check can see it.
    const fs::path dest = tmp.path() / "a" / "dest";
    fs::create_directories(dest);
    std::vector<ZipEntry> entries{ZipEntry::file("first.txt", "fine")};
    entries.insert(entries.end(), c.bad.begin(), c.bad.end());
    testing::write_zip(zip, entries);

    Status status = extract_zip(zip, dest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().plain(), "extracting bad.zip failed");
    // Two messages: the outer one naming the archive and the reason below it.
    ASSERT_EQ(status.error().chain().size(), 2u);
    EXPECT_NE(status.error().chain()[1].find(c.reason), std::string::npos) << status.error().one_line();
    EXPECT_TRUE(tree_of(dest).empty());
    // Only the empty destination may remain in its parent; anything else means an entry escaped
    // before the refusal.
    EXPECT_EQ(tree_of(tmp.path() / "a"), std::vector<std::string>{"dest/"});
  }
}

// A link that is already in the destination is replaced by the archive's folder, never
// written through.
TEST(ExtractZip, DoesNotWriteThroughALinkAlreadyInTheDestination) {
  testing::TempDir tmp;
  const fs::path zip = tmp.path() / "through.zip";
  const fs::path dest = tmp.path() / "dest";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directory(dest);
  fs::create_directory(outside);
  // dest/out is a link to a folder outside the destination, which the archive's "out/evil" entry
  // would write into if followed.
  fs::create_directory_symlink(outside, dest / "out");
  testing::write_zip(zip, {ZipEntry::file("out/evil", "x")});

  EXPECT_TRUE(extract_zip(zip, dest).ok());
  EXPECT_TRUE(tree_of(outside).empty());
  // The link is gone and a real folder holds the file instead.
  EXPECT_FALSE(fs::is_symlink(dest / "out"));
  EXPECT_EQ(content_of(dest / "out/evil"), "x");
}

// A write of a program's data fails half-way (here at the file size limit, as on a full
// disk): the unpack fails with that write's reason. libarchive only warns of it and goes on;
// on a full disk it then extends the file to its size, a program that looks whole.
TEST(ExtractZip, FailsWhenAnEntrysDataCannotBeWritten) {
  testing::TempDir tmp;
  const fs::path zip = tmp.path() / "big.zip";
  const fs::path dest = tmp.path() / "dest";
  fs::create_directory(dest);
  // Zeros compress to almost nothing: the archive stays far below the limit, the program not.
  testing::write_zip(zip, {ZipEntry::file("README", "fits", 0644),
                           ZipEntry::file("rpc-server", std::string(size_t{4} << 20, '\0'), 0755)});

  Status status;
  {
    FileSizeLimit limit(256 * 1024);
    status = extract_zip(zip, dest);
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().plain(), "extracting big.zip failed");
  ASSERT_EQ(status.error().chain().size(), 2u);
  // The whole reason is checked: "Write failed: " followed by the system's text for EFBIG.
  EXPECT_EQ(status.error().chain()[1], "Write failed: " + std::generic_category().message(EFBIG));
}

TEST(ExtractZip, ReportsUnreadableArchivesByName) {
  testing::TempDir tmp;
  const fs::path dest = tmp.path() / "dest";
  fs::create_directory(dest);
  { std::ofstream(tmp.path() / "garbage.zip") << "this is not a zip archive at all"; }
  const struct {
    const char* name;
    fs::path archive;
    const char* plain;
  } cases[] = {
      {"not a zip", tmp.path() / "garbage.zip", "extracting garbage.zip failed"},
      {"missing", tmp.path() / "missing.zip", "extracting missing.zip failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = extract_zip(c.archive, dest);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().plain(), c.plain);
    EXPECT_EQ(status.error().chain().size(), 2u);
    // Neither failure may leave anything in the destination.
    EXPECT_TRUE(tree_of(dest).empty());
  }
}

}  // namespace
}  // namespace velloc::platform
