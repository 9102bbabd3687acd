#include "basic/datareport/monitor_api.h"

#include <gtest/gtest.h>

#include <string>

TEST(MonitorApiTest, EngineVersionAndId) {
  EXPECT_STREQ(zomirel_sdk_version(), "8.5.10021");
  EXPECT_EQ(std::string(zomirel_sdk_version()), std::string(zomirel_sdk_version()));
  EXPECT_EQ(zomirel_sdk_id(), 13);
}
