#include "qumo/src/Signaling/Wn_Server.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace {

TEST(WnServerTest, ToStringPrintsEitherFamilyTheWayTheLogsShowIt) {
  Wn_Server v4;
  v4.ip = 0x0100007F;  // 127.0.0.1 as stored in a socket address
  v4.port = 8000;
  v4.type = 3;
  EXPECT_EQ("ip:127.0.0.1 port:8000 type:3 IPv6: addr_family:IPv4", v4.ToString());

  Wn_Server v6;
  v6.ipv6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  v6.port = 443;
  v6.family = Wn_Server::kFamilyIPv6;
  EXPECT_EQ("ip:0.0.0.0 port:443 type:0 IPv6:2001:db8::1 addr_family:IPv6", v6.ToString());

  // Bytes that are no address print as nothing rather than as garbage.
  v6.ipv6 = "abc";
  EXPECT_EQ("ip:0.0.0.0 port:443 type:0 IPv6: addr_family:IPv6", v6.ToString());
}

}  // namespace
}  // namespace zomirel
