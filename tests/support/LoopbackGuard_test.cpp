/*
 * Drives the installed guard through the real socket system and checks both sides of its rule. The
 * refusal tests wrap each call in EXPECT_NONFATAL_FAILURE, because a refusal is itself a test
 * failure, and then check the error the caller gets. The last test sends a datagram to a
 * LoopbackUdpPeer and resolves loopback names, which must go through without any failure.
 */
#include "tests/support/LoopbackGuard.h"

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/SocketSystem.h"
#include "tests/support/LoopbackPeer.h"

namespace zomirel::test {
namespace loopback_guard_test {

sockaddr_storage Address(const std::string& host, uint16_t port) {
  sockaddr_storage out = {};
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr)) << host;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET, host.c_str(), &v4->sin_addr)) << host;
  }
  return out;
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Must match the suite and name of the test below, because the guard puts them in its message.
constexpr char kThisTest[] = "LoopbackGuardTest.RefusesEveryDestinationOutsideLoopback";

// A private range, a home network, a public address, and their IPv6 kind.
TEST(LoopbackGuardTest, RefusesEveryDestinationOutsideLoopback) {
  auto system = platform::DefaultSocketSystem();
  for (const char* host : {"10.0.0.1", "192.168.1.1", "8.8.8.8", "2001:4860:4860::8888",
                           "::ffff:10.0.0.1"}) {
    SCOPED_TRACE(host);
    const sockaddr_storage to = Address(host, 53);
    const auto* address = reinterpret_cast<const sockaddr*>(&to);
    const int family = to.ss_family;

    const int udp = system->OpenSocket(family, SOCK_DGRAM);
    ASSERT_GE(udp, 0);
    ssize_t sent = 0;
    int sent_errno = 0;
    // Catches the guard's failure so that it does not fail this test; the check passes only with
    // exactly one non-fatal failure that holds the text. errno is saved inside the statement,
    // before other calls can change it.
    EXPECT_NONFATAL_FAILURE(
        {
          sent = system->SendTo(udp, "x", 1, 0, address, LengthOf(to));
          sent_errno = errno;
        },
        std::string("loopback guard: test ") + kThisTest + " tried to reach ");
    EXPECT_EQ(-1, sent);
    EXPECT_EQ(EACCES, sent_errno);
    system->CloseSocket(udp);

    const int tcp = system->OpenSocket(family, SOCK_STREAM);
    ASSERT_GE(tcp, 0);
    int connected = 0;
    EXPECT_NONFATAL_FAILURE(connected = system->Connect(tcp, address, LengthOf(to)), kThisTest);
    EXPECT_EQ(-1, connected);
    system->CloseSocket(tcp);

    // The ICMP path asks the same check before a ping leaves.
    int checked = 0;
    std::string why;
    EXPECT_NONFATAL_FAILURE(checked = platform::CheckDestination(address, LengthOf(to), &why),
                            kThisTest);
    EXPECT_EQ(-1, checked);
    EXPECT_NE(std::string::npos, why.find(kThisTest)) << why;
    // The message must name the destination as well as the test, so that a refusal can be traced
    // to the address that caused it.
    EXPECT_NE(std::string::npos, why.find(platform::DestinationText(address, LengthOf(to))))
        << why;
  }
}

TEST(LoopbackGuardTest, RefusesLookUpsOfNamesThatAskANameServer) {
  auto system = platform::DefaultSocketSystem();
  for (const char* name : {"example.com", "gateway", "10.0.0.1", "192.168.1.1"}) {
    SCOPED_TRACE(name);
    std::vector<platform::ResolvedAddress> found;
    std::string error_text;
    int rc = 0;
    EXPECT_NONFATAL_FAILURE(rc = system->Resolve(name, 443, &found, &error_text),
                            "LoopbackGuardTest.RefusesLookUpsOfNamesThatAskANameServer");
    EXPECT_EQ(EAI_FAIL, rc);
    EXPECT_TRUE(found.empty());
    // Refuse quotes the host as it was given, so the name shows up in the text.
    EXPECT_NE(std::string::npos, error_text.find(name)) << error_text;
  }
}

TEST(LoopbackGuardTest, LetsLoopbackThrough) {
  auto system = platform::DefaultSocketSystem();
  for (int family : {AF_INET, AF_INET6}) {
    LoopbackUdpPeer peer(family);
    // The peer binds to the loopback address of its family, so a machine without ::1 fails here.
    ASSERT_TRUE(peer.ok());
    const sockaddr_storage to = peer.address();
    const int udp = system->OpenSocket(family, SOCK_DGRAM);
    ASSERT_GE(udp, 0);
    EXPECT_EQ(2, system->SendTo(udp, "ok", 2, 0, reinterpret_cast<const sockaddr*>(&to),
                                LengthOf(to)));
    std::string got;
    EXPECT_TRUE(peer.Receive(&got, nullptr));
    EXPECT_EQ("ok", got);
    system->CloseSocket(udp);
  }
  const sockaddr_storage other = Address("127.1.2.3", 9);
  EXPECT_EQ(0, platform::CheckDestination(reinterpret_cast<const sockaddr*>(&other),
                                          LengthOf(other)));
  std::vector<platform::ResolvedAddress> found;
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
    EXPECT_EQ(0, system->Resolve(name, 80, &found, nullptr)) << name;
    EXPECT_FALSE(found.empty()) << name;
  }
}

}  // namespace
}  // namespace zomirel::test
