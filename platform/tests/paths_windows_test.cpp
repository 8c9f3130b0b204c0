/*
 * On Windows, both known folders must be found as absolute paths, the profile must exist, and
 * local data must sit at the profile's default AppData\Local.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"

namespace velloc::platform {
namespace {

TEST(WindowsPaths, KnownFoldersAreTheProfileAndItsLocalAppData) {
  auto profile = profile_folder();
  auto local = local_data_folder();
  ASSERT_TRUE(profile.ok()) << profile.error().one_line();
  ASSERT_TRUE(local.ok()) << local.error().one_line();
  EXPECT_TRUE(profile->is_absolute());
  EXPECT_TRUE(local->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(*profile));
  // The default layout: <profile>\AppData\Local.
  EXPECT_EQ(*local, *profile / "AppData" / "Local");
}

}  // namespace
}  // namespace velloc::platform
