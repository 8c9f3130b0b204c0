// Whole-file reads and the safe creation of small files that must appear complete or not at
// all (key material).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velloc::platform {

// The whole content of the file at `path`, as bytes. A folder at the path is an error
// ("Is a directory"), never an empty file. Errors carry the OS text and no context.
// Synchronous; the handle is close-on-exec.
Result<std::string> read_file(const std::filesystem::path& path);

// Whether the file system can read the metadata of `path`, following links: anything there
// counts, a folder too; nothing there, a dangling link or an unreadable path does not. Never
// fails. Where a program or model file only has to be present, this is the whole check.
bool metadata_readable(const std::filesystem::path& path);

// Creates or replaces the file at `path` with exactly `bytes` (in place, not atomically), through
// a close-on-exec handle. Errors carry the OS text and no context.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

// A file written front to back as its bytes come in, for content too large to hold whole,
// through a close-on-exec handle (Windows: not inheritable), so that no child process keeps
// it open. Move-only; dropping it without close() closes the handle and ignores the outcome.
class FileWriter {
 public:
  // Creates the file at `path`, or empties the one there. Errors carry the OS text and no
  // context.
  static Result<FileWriter> create(const std::filesystem::path& path);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Appends all of `bytes`, or fails with the OS text.
  Status write(std::string_view bytes);

  // Closes the file and gives what the system reports then: for a written file the close can
  // be the first to report a failed write-back. Later writes fail.
  Status close();

  // The OS handle (POSIX: the file descriptor; Windows: the HANDLE's value), for tests.
  std::intptr_t native_handle() const { return handle_; }

 private:
  explicit FileWriter(std::intptr_t handle) : handle_(handle) {}
  static Status close_native(std::intptr_t handle);

  std::intptr_t handle_ = -1;  // -1 (also INVALID_HANDLE_VALUE) when closed
};

enum class CreateOutcome {
  Created,        // the file now holds exactly the given bytes
  AlreadyExists,  // something was already at the path; it was left untouched
};

// Creates `path` as a new file holding `bytes`, readable and writable by its owner only (POSIX
// mode 0600). The bytes go to a temporary file in the same folder, which is synced and then
// linked into place without replacing anything, so `path` either appears complete or not at
// all, and two processes creating it at once never replace each other's file. The folder must
// exist. Errors carry the OS text and no context; the temporary file never stays behind.
Result<CreateOutcome> create_file_exclusive(const std::filesystem::path& path,
                                            std::span<const uint8_t> bytes);

}  // namespace velloc::platform
