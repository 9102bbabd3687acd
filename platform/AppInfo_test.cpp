/*
 * Checks the process name against the kernel's file, then takes both names from default to set and
 * back to default.
 */
#include "platform/AppInfo.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zomirel::platform {
namespace app_info_test {

TEST(AppInfoTest, DefaultsToTheProcessNameUntilSet) {
  std::ifstream in("/proc/self/comm");
  std::string comm;
  std::getline(in, comm);
  ASSERT_FALSE(comm.empty());
  EXPECT_EQ(comm, ProcessName());

  EXPECT_EQ(comm, ApplicationName());
  EXPECT_EQ(comm, BundleId());

  SetApplicationName("Qumo Meeting");
  SetBundleId("org.example.qumo");
  EXPECT_EQ("Qumo Meeting", ApplicationName());
  EXPECT_EQ("org.example.qumo", BundleId());

  // Clearing also restores the process-wide state for tests that run later.
  SetApplicationName("");
  SetBundleId("");
  EXPECT_EQ(comm, ApplicationName());
  EXPECT_EQ(comm, BundleId());
}

}  // namespace
}  // namespace zomirel::platform
