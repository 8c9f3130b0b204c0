#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/files.h"
#include "platform/errno_error.h"

namespace velloc::platform {

namespace {

// Closes on scope exit; close errors are not interesting for a read-only or abandoned handle.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error: for a written file the close can be the first to report
  // a failed write-back.
  int close_checked() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The temporary file's name template for mkostemp: hidden, beside the target, and short
// enough that a target name near the file-system limit still leaves room for the suffix.
std::string temp_template(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.size() > 200) name.resize(200);
  const std::filesystem::path dir = path.parent_path();
  std::string base = "." + name + ".tmp-XXXXXX";
  return dir.empty() ? base : (dir / base).string();
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  // open() succeeds on a folder; refuse it here rather than rely on read()'s EISDIR.
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error(errno);
  return FileWriter(fd);
}

Status FileWriter::write(std::string_view bytes) {
  if (!write_all(static_cast<int>(handle_), std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
    return errno_error(errno);
  }
  return {};
}

// No retry on EINTR: the descriptor is gone whatever close() says.
Status FileWriter::close_native(std::intptr_t handle) {
  if (::close(static_cast<int>(handle)) != 0) return errno_error(errno);
  return {};
}

Result<CreateOutcome> create_file_exclusive(const std::filesystem::path& path,
                                            std::span<const uint8_t> bytes) {
  std::string temp = temp_template(path);
  // mkostemp creates with O_EXCL and mode 0600 (less under a strict umask).
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);

  auto fail = [&temp](int err) -> Result<CreateOutcome> {
    ::unlink(temp.c_str());
    return errno_error(err);
  };
  // Exactly owner read and write, whatever the umask left.
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  // The content must be on disk before the name points at it, or a crash could leave a short
  // file under the final name.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close_checked() != 0) return fail(errno);

  // link() never replaces an existing name (rename() would), so a file created by someone
  // else in the meantime stays and wins.
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    if (err == EEXIST) return CreateOutcome::AlreadyExists;
    return errno_error(err);
  }
  ::unlink(temp.c_str());

  // Make the new name itself durable; a folder that cannot be synced (some file systems
  // refuse) still has the complete file.
  const std::filesystem::path dir = path.parent_path();
  Fd dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return CreateOutcome::Created;
}

}  // namespace velloc::platform
