/*
 * Covers the log text of a server record, its two comparisons, its conversion to and from socket
 * addresses, and usable. V4 and V6 build the records for most checks. The IPv4 constants are
 * network-order addresses as a little-endian machine reads them, so 0x0200007F stands for
 * 127.0.0.2.
 */
#include "qumo/src/Signaling/Wn_Server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

namespace zomirel {
namespace wn_server_test {

TEST(WnServerTest, ToStringPrintsEitherFamilyTheWayTheLogsShowIt) {
  Wn_Server v4;
  v4.ip = 0x0100007F;  // 127.0.0.1 as stored in a socket address
  v4.port = 8000;
  v4.type = 3;
  EXPECT_EQ("ip:127.0.0.1 port:8000 type:3 IPv6: addr_family:IPv4", v4.ToString());

  Wn_Server v6;
  // Four bytes, eleven zeros and a final 1 make the required 16. The length argument fixes the
  // first part at four bytes, and inet_ntop shortens the run of zeros to "::".
  v6.ipv6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  v6.port = 443;
  v6.family = Wn_Server::kFamilyIPv6;
  EXPECT_EQ("ip:0.0.0.0 port:443 type:0 IPv6:2001:db8::1 addr_family:IPv6", v6.ToString());

  // Bytes that are no address print as nothing rather than as garbage.
  v6.ipv6 = "abc";
  EXPECT_EQ("ip:0.0.0.0 port:443 type:0 IPv6: addr_family:IPv6", v6.ToString());
}

// Leaves family at its default, which is IPv4.
Wn_Server V4(uint32_t ip, uint32_t port, uint32_t type = 0) {
  Wn_Server server;
  server.ip = ip;
  server.port = port;
  server.type = type;
  return server;
}

// Takes the bytes without checking their length, so tests can build short or empty addresses.
Wn_Server V6(const std::string& bytes, uint32_t port, uint32_t type = 0) {
  Wn_Server server;
  server.ipv6 = bytes;
  server.port = port;
  server.type = type;
  server.family = Wn_Server::kFamilyIPv6;
  return server;
}

TEST(WnServerTest, CompareLooksAtFamilyTypeAddressAndPort) {
  const std::string v6a = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  const std::string v6b = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x02";
  // V6 cannot set both addresses, so the stray IPv4 value is added by hand.
  Wn_Server v6_with_v4 = V6(v6a, 8000);
  v6_with_v4.ip = 0x0100007F;
  // same is the answer expected from compare, same_without_port from compareWithoutPort. They
  // differ only in the row where nothing but the port changes.
  struct Case {
    const char* name;
    Wn_Server a;
    Wn_Server b;
    bool same;
    bool same_without_port;
  };
  const std::vector<Case> cases = {
      {"equal IPv4", V4(0x0100007F, 8000), V4(0x0100007F, 8000), true, true},
      {"IPv4 on another port", V4(0x0100007F, 8000), V4(0x0100007F, 9000), false, true},
      {"IPv4 of another type", V4(0x0100007F, 8000), V4(0x0100007F, 8000, 1), false, false},
      {"another IPv4", V4(0x0100007F, 8000), V4(0x0200007F, 8000), false, false},
      {"equal IPv6", V6(v6a, 8000), V6(v6a, 8000), true, true},
      {"another IPv6", V6(v6a, 8000), V6(v6b, 8000), false, false},
      {"IPv6 of another length", V6(v6a, 8000), V6(v6a.substr(0, 15), 8000), false, false},
      // An IPv6 record compares on its IPv6 bytes only.
      {"IPv6 with a stray IPv4 value", V6(v6a, 8000), v6_with_v4, true, true},
      {"families differ", V4(0, 8000), V6("", 8000), false, false},
  };
  for (const Case& c : cases) {
    // Asked both ways round, since the answer must not depend on the order of the arguments.
    EXPECT_EQ(c.same, Wn_Server::compare(c.a, c.b)) << c.name;
    EXPECT_EQ(c.same, Wn_Server::compare(c.b, c.a)) << c.name;
    EXPECT_EQ(c.same_without_port, Wn_Server::compareWithoutPort(c.a, c.b)) << c.name;
  }
}

TEST(WnServerTest, SocketAddressesConvertBothWaysAndOddRecordsGiveNothing) {
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
  for (const Wn_Server& server : {V4(0x0100007F, 8000, 0), V6(v6, 16285, 0)}) {
    const sockaddr_storage address = server.ToSockAddr();
    // compare looks at the type too, so the 0 passed here has to match the type of both records.
    const Wn_Server back = Wn_Server::FromSockAddr(address, 0);
    EXPECT_TRUE(Wn_Server::compare(server, back)) << server.ToString() << " / " << back.ToString();
  }
  // The raw socket fields are checked as well, because a round trip alone would not notice two
  // conversions that are wrong in the same way.
  const sockaddr_storage v4 = V4(0x0100007F, 8000).ToSockAddr();
  ASSERT_EQ(AF_INET, v4.ss_family);
  EXPECT_EQ(htons(8000), reinterpret_cast<const sockaddr_in*>(&v4)->sin_port);
  EXPECT_EQ(0x0100007Fu, reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr.s_addr);
  const sockaddr_storage six = V6(v6, 16285).ToSockAddr();
  ASSERT_EQ(AF_INET6, six.ss_family);
  EXPECT_EQ(0, std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&six)->sin6_addr, v6.data(), 16));

  // The type comes from the caller, never from the address.
  EXPECT_EQ(3u, Wn_Server::FromSockAddr(v4, 3).type);

  const sockaddr_storage zero{};
  Wn_Server unknown_family = V4(0x0100007F, 8000);
  // 7 is neither family code, so ToSockAddr fills in nothing, even though address and port are
  // set.
  unknown_family.family = 7;
  const sockaddr_storage odd = unknown_family.ToSockAddr();
  EXPECT_EQ(0, std::memcmp(&zero, &odd, sizeof(zero)));
  // Five bytes are no IPv6 address, so ToSockAddr returns before it writes the family.
  EXPECT_EQ(AF_UNSPEC, V6("short", 80).ToSockAddr().ss_family);
  sockaddr_storage unix_address{};
  unix_address.ss_family = AF_UNIX;
  // The 2 passed in is dropped along with the address: the result is a default record, and its
  // port 0 alone makes it unusable.
  const Wn_Server none = Wn_Server::FromSockAddr(unix_address, 2);
  EXPECT_EQ(0u, none.port);
  EXPECT_EQ(0u, none.type);
  EXPECT_FALSE(none.usable());
}

TEST(WnServerTest, UsableNeedsAnAddressAndAPort) {
  // The first two refusals lack one part each, the port and then the address; the default record
  // lacks both.
  EXPECT_TRUE(V4(0x0100007F, 1).usable());
  EXPECT_FALSE(V4(0x0100007F, 0).usable());
  EXPECT_FALSE(V4(0, 8000).usable());
  EXPECT_TRUE(V6(std::string(16, '\1'), 8000).usable());
  EXPECT_FALSE(Wn_Server().usable());
}

}  // namespace
}  // namespace zomirel
