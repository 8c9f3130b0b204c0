#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/windows_support.h"

namespace velloc::platform {

namespace {

bool write_all(HANDLE h, const uint8_t* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

// A security descriptor whose protected DACL grants the current user, and nobody else, full
// access: the Windows form of mode 0600. Nothing is inherited from the folder.
class OwnerOnlySecurity {
 public:
  Status init() {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return win::last_error();
    win::Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
      return win::last_error();
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return win::last_error();
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &sd_;
    attributes_.bInheritHandle = FALSE;
    return {};
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Hidden beside the target; the random part keeps two writers from meeting.
std::filesystem::path temp_path(const std::filesystem::path& path) {
  uint8_t bytes[6];
  fill_secure_random(bytes);
  wchar_t suffix[16];
  std::swprintf(suffix, 16, L".tmp-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  std::wstring name = path.filename().native();
  if (name.size() > 200) name.resize(200);
  return path.parent_path() / (L"." + name + suffix);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // A folder opens only with backup semantics, and then reads fail with a code that says
  // nothing of folders: tell it first.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error::from_errc(std::make_error_code(std::errc::is_a_directory));
  }
  win::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win::last_error();
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return win::last_error();
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// No security attributes: the handle is not inheritable.
Result<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error();
  return FileWriter(reinterpret_cast<std::intptr_t>(file));
}

Status FileWriter::write(std::string_view bytes) {
  if (!write_all(reinterpret_cast<HANDLE>(handle_), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    return win::last_error();
  }
  return {};
}

Status FileWriter::close_native(std::intptr_t handle) {
  if (!::CloseHandle(reinterpret_cast<HANDLE>(handle))) return win::last_error();
  return {};
}

Result<CreateOutcome> create_file_exclusive(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  OwnerOnlySecurity security;
  if (Status ready = security.init(); !ready) return std::move(ready).error();
  const std::filesystem::path temp = temp_path(path);
  win::Handle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win::last_error();
  auto fail = [&](Error error) -> Result<CreateOutcome> {
    file.reset();
    ::DeleteFileW(temp.c_str());
    return error;
  };
  if (!write_all(file.get(), bytes.data(), bytes.size())) return fail(win::last_error());
  // On disk before the name points at it, so that a crash never leaves a short file there.
  if (!::FlushFileBuffers(file.get())) return fail(win::last_error());
  if (!::CloseHandle(file.release())) return fail(win::last_error());
  // Without MOVEFILE_REPLACE_EXISTING the rename never replaces a file that appeared meanwhile;
  // the moved file keeps its own access list.
  if (!::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return CreateOutcome::AlreadyExists;
    return win::error_from_code(code);
  }
  return CreateOutcome::Created;
}

}  // namespace velloc::platform
