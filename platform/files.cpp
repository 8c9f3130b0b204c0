/*
 * Whole-file write built on FileWriter's create, write and close, plus the metadata check and
 * FileWriter's ownership moves.
 */
#include "platform/files.h"

#include <system_error>
#include <utility>

namespace velloc::platform {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // status follows links; a dangling link, or any error such as denied access, gives false.
  return !ec && std::filesystem::exists(status);
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  Result<FileWriter> file = FileWriter::create(path);
  if (!file) return std::move(file).error();
  if (Status written = file->write(bytes); !written) return written;
  return file->close();
}

FileWriter::FileWriter(FileWriter&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) (void)close_native(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (handle_ != -1) (void)close_native(handle_);
}

// The exchange marks the writer closed before the close's result is known, so the destructor never
// closes the handle again.
Status FileWriter::close() { return close_native(std::exchange(handle_, -1)); }

}  // namespace velloc::platform
