/*
 * Checks file-helper behaviour specific to Windows. A key file from create_file_exclusive must
 * carry a protected access list with a single allow entry for the current user. Wide-character
 * names must round-trip through write_file and read_file, and a FileWriter handle must not be
 * inheritable. The access-list check first probes whether the file system stores a list as set,
 * and skips when it does not.
 */
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/files.h"
#include "platform/tests/test_dir.h"
#include "platform/windows_support.h"

namespace velloc::platform {
namespace {

// The first GetTokenInformation call only reports the size needed, and the second fills a buffer
// of that size. The SID is copied out because it points inside that buffer, which is freed on
// return.
std::vector<unsigned char> current_user_sid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  win::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char*>(sid),
                                    static_cast<unsigned char*>(sid) + ::GetLengthSid(sid));
}

// Whether the file system keeps the access list a file is given: Wine's does not (it shows one
// made from the POSIX mode instead), real Windows' does.
bool keeps_access_lists(const std::filesystem::path& dir) {
  const auto probe = dir / "probe";
  std::ofstream(probe) << "x";
  // An ACL with no entries, unlike a null DACL, grants nobody anything. Setting it as protected
  // stops inherited entries, so reading back zero entries shows the list was kept.
  PACL empty = nullptr;
  ACL acl{};
  ::InitializeAcl(&acl, sizeof acl, ACL_REVISION);
  empty = &acl;
  if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              empty, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  // A null DACL read back would mean full access rather than the empty list that was set, so it
  // counts as not kept.
  const bool kept = dacl != nullptr && dacl->AceCount == 0;
  ::LocalFree(sd);
  return kept;
}

TEST(WindowsFiles, KeyFileGrantsTheCurrentUserAlone) {
  testing::TempDir dir;
  const auto path = dir.path() / "key";
  const std::vector<uint8_t> bytes = {1, 2, 3};
  ASSERT_EQ(create_file_exclusive(path, bytes).value(), CreateOutcome::Created);
  EXPECT_EQ(read_file(path).value(), std::string("\x01\x02\x03"));
  // Content is checked before this skip, so that part still runs where access lists are not kept.
  if (!keeps_access_lists(dir.path())) GTEST_SKIP() << "this file system keeps no access lists";

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  // Protected: nothing the folder grants flows into the file.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // Exactly one entry: any second grant, inherited or added, fails here.
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  const std::vector<unsigned char> user = current_user_sid();
  // SidStart is where the SID stored inside the entry begins, so its address serves as the SID.
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, const_cast<unsigned char*>(user.data())));
  ::LocalFree(sd);
}

TEST(WindowsFiles, WideNamesRoundTrip) {
  testing::TempDir dir;
  const auto path = dir.path() / L"\u00e9t\u00e9 \u65e5\u672c";
  ASSERT_TRUE(write_file(path, "first").ok());
  // The second write must replace the first under a name with non-ASCII characters.
  ASSERT_TRUE(write_file(path, "again").ok());
  EXPECT_EQ(read_file(path).value(), "again");
  // Reading a folder must fail here as well.
  EXPECT_FALSE(read_file(dir.path()).ok());
}

TEST(WindowsFiles, WriterHandleIsNotInherited) {
  testing::TempDir dir;
  auto file = FileWriter::create(dir.path() / "archive");
  ASSERT_TRUE(file.ok()) << file.error().one_line();
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(file->native_handle()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

}  // namespace
}  // namespace velloc::platform
