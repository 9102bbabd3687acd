/*
 * Checks the gateway calls against the route parsers, fed with the kernel's own tables, so the
 * test holds with or without a default route.
 */
#include "basic/networks/zog_gateway_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/Routes.h"

namespace zog_gateway_util_test {

// A table that cannot be opened reads as empty text.
std::string ReadTable(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whatever this machine's tables hold, the gateway calls agree with the
// parsers reading the same text.
TEST(DefaultGatewayTest, AgreesWithTheSystemTables) {
  uint32_t expected4 = 0;
  const bool has4 =
      zomirel::platform::ParseDefaultGatewayV4(ReadTable("/proc/net/route"), &expected4);
  uint32_t gateway4 = 0;
  ASSERT_EQ(zog_get_default_gateway(&gateway4), has4 ? 0 : -1);
  if (has4) {
    EXPECT_EQ(gateway4, expected4);
  }

  uint8_t expected6[16] = {};
  const bool has6 =
      zomirel::platform::ParseDefaultGatewayV6(ReadTable("/proc/net/ipv6_route"), expected6);
  uint8_t gateway6[16] = {};
  ASSERT_EQ(zog_get_default_gateway6(gateway6), has6 ? 0 : -1);
  if (has6) {
    // The explicit length of 16 compares the whole address, since zero bytes inside it would end a
    // C string early.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gateway6), 16),
              std::string(reinterpret_cast<char*>(expected6), 16));
  }

  EXPECT_EQ(zog_get_default_gateway(nullptr), -1);
  EXPECT_EQ(zog_get_default_gateway6(nullptr), -1);
}

}  // namespace
