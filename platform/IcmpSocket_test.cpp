#include "platform/IcmpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zomirel::platform {
namespace icmp_socket_test {

// An echo request to 127.0.0.1 comes back as an echo reply wherever either
// kind of socket may be opened; elsewhere there is nothing to test.
TEST(IcmpSocket, EchoOfLoopbackComesBack) {
  std::unique_ptr<IcmpSocket> socket = IcmpSocket::Open();
  if (!socket) GTEST_SKIP() << "no ICMP socket may be opened here";
  std::printf("ICMP socket kind: %s\n", socket->datagram() ? "datagram" : "raw");
  std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < echo.size(); i += 2) sum += (echo[i] << 8) | echo[i + 1];
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  echo[2] = checksum >> 8;
  echo[3] = checksum & 0xFF;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(socket->SendTo(echo.data(), echo.size(), to), static_cast<int>(echo.size()));

  uint8_t buffer[256];
  for (int attempt = 0; attempt < 50; ++attempt) {
    pollfd p{socket->fd(), POLLIN, 0};
    ASSERT_GE(poll(&p, 1, 100), 0);
    sockaddr_in from{};
    const int got = socket->RecvFrom(buffer, sizeof(buffer), &from);
    if (got == kIcmpReadWouldBlock) continue;
    ASSERT_GT(got, 0);
    const size_t at = socket->MessageOffset(buffer, static_cast<size_t>(got));
    ASSERT_LE(at + echo.size(), static_cast<size_t>(got));
    // A raw socket also sees our own request go by on loopback.
    if (buffer[at] != 0) continue;
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(buffer[at + 6], 0);
    EXPECT_EQ(buffer[at + 7], 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + at + 8), 4), "ping");
    return;
  }
  FAIL() << "no echo reply from 127.0.0.1";
}

// A ping goes through the same destination check as every other socket:
// under the tests' loopback guard a target off this machine never leaves.
TEST(IcmpSocket, TargetsOffThisMachineAreRefusedBeforeSending) {
  std::unique_ptr<IcmpSocket> socket = IcmpSocket::Open();
  if (!socket) GTEST_SKIP() << "no ICMP socket may be opened here";
  const uint8_t echo[8] = {8, 0, 0xF7, 0xFF, 0, 0, 0, 0};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ASSERT_EQ(1, inet_pton(AF_INET, "10.0.0.1", &to.sin_addr));
  int sent = 0;
  int sent_errno = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        sent = socket->SendTo(echo, sizeof(echo), to);
        sent_errno = errno;
      },
      "loopback guard");
  EXPECT_EQ(-1, sent);
  EXPECT_EQ(EACCES, sent_errno);
}

}  // namespace
}  // namespace zomirel::platform
