/*
 * Runs SocketSystem against the real kernel and resolver, using only names and sockets that need
 * no network. Name tests cover the ".invalid" shortcut and numeric hosts; the stream test takes a
 * connected Unix pair through empty reads, a transfer, the byte counters and a closed peer, in
 * that order.
 */
#include "platform/SocketSystem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace zomirel::platform {
namespace socket_system_test {

TEST(SocketSystemTest, SocketsAreCloseOnExec) {
  SocketSystem system;
  for (int family : {AF_INET, AF_INET6}) {
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      const int fd = system.OpenSocket(family, type);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      EXPECT_EQ(0, system.CloseSocket(fd));
    }
  }
  // No address family has the number -1, so the kernel's failure comes back unchanged.
  EXPECT_EQ(-1, system.OpenSocket(-1, SOCK_STREAM));
}

TEST(SocketSystemTest, InvalidDomainNamesFailWithoutAskingANameServer) {
  SocketSystem system;
  for (const char* host : {"qumo.invalid", "a.b.INVALID", "peer.Invalid.", "invalid"}) {
    SCOPED_TRACE(host);
    // Starts with one stale entry, to show that Resolve empties the list even when it fails.
    std::vector<ResolvedAddress> out(1);
    std::string text;
    EXPECT_EQ(EAI_NONAME, system.Resolve(host, 80, &out, &text));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(text.empty());
  }
}

TEST(SocketSystemTest, NumericHostsResolveWithTheirFamilyAndPort) {
  SocketSystem system;
  struct Case {
    const char* host;
    int family;
  } const cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
  for (const Case& c : cases) {
    std::vector<ResolvedAddress> out;
    std::string text;
    ASSERT_EQ(0, system.Resolve(c.host, 20166, &out, &text)) << text;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(c.family, out[0].family);
    EXPECT_EQ(c.family, out[0].address.ss_family);
    // The port sits in a family-specific structure in network byte order, hence the cast and
    // ntohs.
    const uint16_t port = c.family == AF_INET
                              ? ntohs(reinterpret_cast<const sockaddr_in*>(&out[0].address)->sin_port)
                              : ntohs(reinterpret_cast<const sockaddr_in6*>(&out[0].address)->sin6_port);
    EXPECT_EQ(20166, port);
  }
}

TEST(SocketSystemTest, StreamCallsOnAPair) {
  SocketSystem system;
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));

  // Only this end becomes non-blocking; the other stays blocking so that DontWaitFlag can be
  // tested on it.
  ASSERT_EQ(0, system.SetNonBlocking(pair[1], true));
  char buffer[8];
  EXPECT_EQ(-1, system.Recv(pair[1], buffer, sizeof(buffer), 0));
  EXPECT_EQ(EAGAIN, errno);
  // Blocking, yet this one call returns at once.
  EXPECT_EQ(-1, system.Recv(pair[0], buffer, sizeof(buffer), SocketSystem::DontWaitFlag()));
  EXPECT_EQ(EAGAIN, errno);

  EXPECT_EQ(3, system.Send(pair[0], "abc", 3, 0));
  int readable = -1, pending = -1;
  ASSERT_EQ(0, system.ReadableBytes(pair[1], &readable));
  EXPECT_EQ(3, readable);
  ASSERT_EQ(0, system.PendingSendBytes(pair[0], &pending));
  // Not compared with 3: a Unix socket counts the buffer memory in use, not the payload. Once the
  // peer has read the data, the count falls to 0.
  EXPECT_GT(pending, 0);
  EXPECT_EQ(3, system.Recv(pair[1], buffer, sizeof(buffer), 0));
  ASSERT_EQ(0, system.PendingSendBytes(pair[0], &pending));
  EXPECT_EQ(0, pending);

  // A send to a closed peer fails instead of ending the process.
  close(pair[1]);
  // Without MSG_NOSIGNAL, added inside Send, SIGPIPE would end the test process here.
  EXPECT_EQ(-1, system.Send(pair[0], "x", 1, 0));
  EXPECT_EQ(EPIPE, errno);
  close(pair[0]);
}

}  // namespace
}  // namespace zomirel::platform
