/*
 * Tests the gateway parsers on table texts laid out like the kernel's, without needing a network.
 * Gateways are compared as printed addresses, which also checks the byte order of the result. The
 * last test feeds damaged tables to both parsers and expects neither to find a route.
 */
#include "platform/Routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zomirel::platform {
namespace routes_test {

constexpr char kHeaderV4[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Fills the columns the parser ignores with fixed values and ends the line with blanks, so
// trailing padding is covered too.
std::string V4Line(const char* iface, const char* destination, const char* gateway,
                   const char* flags, const char* mask) {
  return std::string(iface) + "\t" + destination + "\t" + gateway + "\t" + flags + "\t0\t0\t100\t" +
         mask + "\t0\t0\t0   \n";
}

// inet_ntop reads the bytes as they lie in memory, so no conversion comes first. On a
// little-endian machine the field 010200C0 is stored as C0 00 02 01 and prints as 192.0.2.1.
std::string Dotted(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &network_order, text, sizeof(text));
  return text;
}

std::string V6Text(const uint8_t bytes[16]) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, text, sizeof(text));
  return text;
}

TEST(RoutesTest, FindsTheFirstDefaultIPv4Gateway) {
  struct Case {
    const char* name;
    std::string table;
    bool found;
    // Compared only when `found` is true.
    const char* gateway;
  };
  const Case cases[] = {
      {"default after a subnet route",
       std::string(kHeaderV4) + V4Line("eth0", "000200C0", "00000000", "0001", "00FFFFFF") +
           V4Line("eth0", "00000000", "010200C0", "0003", "00000000"),
       true, "192.0.2.1"},
      {"first of two defaults wins",
       std::string(kHeaderV4) + V4Line("wlan0", "00000000", "FE01A8C0", "0003", "00000000") +
           V4Line("eth0", "00000000", "010200C0", "0003", "00000000"),
       true, "192.168.1.254"},
      {"no trailing newline",
       std::string(kHeaderV4) + "eth0\t00000000\t0101000A\t0003\t0\t0\t0\t00000000\t0\t0\t0", true,
       "10.0.1.1"},
      {"zero destination without the gateway flag",
       std::string(kHeaderV4) + V4Line("tun0", "00000000", "00000000", "0001", "00000000"), false,
       ""},
      {"zero destination with a non-zero mask is not the default",
       std::string(kHeaderV4) + V4Line("tun0", "00000000", "0100080A", "0003", "00000080"), false,
       ""},
      {"header only", kHeaderV4, false, ""},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a value no case expects, so reporting success without storing a gateway would
    // show.
    uint32_t gateway = 0xDEADBEEF;
    ASSERT_EQ(ParseDefaultGatewayV4(c.table, &gateway), c.found);
    if (c.found) {
      EXPECT_EQ(Dotted(gateway), c.gateway);
    }
  }
}

TEST(RoutesTest, FindsTheDefaultIPv6Gateway) {
  const std::string table =
      "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
      // The kernel's unreachable default on lo: no gateway flag.
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe80000000000000021122fffe334455 00000400 00000002 00000000 00000003     eth0\n";
  uint8_t gateway[16] = {};
  // The first line fails on its non-zero destination and the second on its flags, since 00200200
  // lacks the gateway bit 0x0002. The search must get past both.
  ASSERT_TRUE(ParseDefaultGatewayV6(table, gateway));
  EXPECT_EQ(V6Text(gateway), "fe80::211:22ff:fe33:4455");

  const std::string without_default =
      "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000002 00000000 00000001     eth0\n"
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  uint8_t untouched[16];
  // The fill pattern shows that a failed search leaves the caller's buffer alone.
  memset(untouched, 0xAB, sizeof(untouched));
  EXPECT_FALSE(ParseDefaultGatewayV6(without_default, untouched));
  EXPECT_EQ(untouched[0], 0xAB);
}

TEST(RoutesTest, GarbageTablesFindNothing) {
  std::string binary(512, '\0');
  // 37 is odd, so the low byte runs through all 256 values twice in 512 bytes, newlines, blanks
  // and tabs included.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37);
  // Most entries are valid lines with one defect. "-0000000" and "0x000000" are eight characters
  // long, so they pass the length check and fail only because std::from_chars takes neither a sign
  // here nor a prefix. The long run of blanks yields no fields at all.
  const std::string tables[] = {
      binary,
      "eth0 00000000\n",                            // too few fields
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\n",  // mask missing
      "eth0\t-0000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n",
      "eth0\t000000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n",  // nine digits
      "eth0\t0x000000\t0102A8C0\t0003\t0\t0\t0\t00000000\n",
      "eth0\t00000000\t0102A8ZZ\t0003\t0\t0\t0\t00000000\n",
      "0000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000002 00000000 00000003 eth0\n",  // 31 digits
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe80000000000000000000000000000g 00000400 00000002 00000000 00000003 eth0\n",
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00\n",
      std::string(100000, ' ') + "\n\n\t\t\r\n",
  };
  // Every table goes to both parsers, so each also meets lines in the other's layout.
  for (const std::string& table : tables) {
    SCOPED_TRACE(table.substr(0, 60));
    uint32_t gateway4 = 0;
    uint8_t gateway6[16] = {};
    EXPECT_FALSE(ParseDefaultGatewayV4(table, &gateway4));
    EXPECT_FALSE(ParseDefaultGatewayV6(table, gateway6));
  }
  EXPECT_FALSE(ParseDefaultGatewayV4("", nullptr));
  // The null check comes before the file is opened, so the result does not depend on the machine's
  // routes.
  EXPECT_FALSE(DefaultGatewayV4(nullptr));
}

}  // namespace
}  // namespace zomirel::platform
