/*
 * Drives the collector over real loopback sockets: one test sends a frame in two pieces, checks
 * what was decoded and answered, then breaks the stream; the other takes the listener down and up
 * again. The checks wait for the server thread first, for the frame before reading it and for the
 * closed connection before the corruption flag.
 */
#include "tests/support/FakeDataReportCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/LoopbackPeer.h"

namespace zomirel::test {
namespace fake_data_report_collector_test {

int ConnectTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A partial send counts as failure, which is enough for these small frames.
bool SendBytes(int fd, const std::vector<uint8_t>& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(FakeDataReportCollectorTest, DecodesFramesAnswersThemAndNoticesABrokenStream) {
  FakeDataReportCollector collector;
  ASSERT_TRUE(collector.ok());
  const int fd = ConnectTo(collector.port());
  ASSERT_GE(fd, 0);
  // One frame arriving in two pieces, then bytes that are no frame.
  const std::vector<uint8_t> frame = MakeDataReportFrame(49999, "tok", 30);
  // Eleven bytes hold the start byte, both lengths and two bytes of the head, so the collector
  // knows the total and has to wait for the rest.
  ASSERT_TRUE(SendBytes(fd, std::vector<uint8_t>(frame.begin(), frame.begin() + 11)));
  ASSERT_TRUE(SendBytes(fd, std::vector<uint8_t>(frame.begin() + 11, frame.end())));
  ASSERT_TRUE(collector.WaitForFrames(1));
  const CollectedFrame got = collector.Frames()[0];
  EXPECT_EQ(frame, got.bytes);
  EXPECT_EQ(49999u, got.packet.HeadNumber(DataReportPacket::kCommandIdField));
  EXPECT_EQ("tok", got.packet.HeadText(DataReportPacket::kTokenField));
  EXPECT_EQ(std::string(30, 'p'), got.packet.Value("pad").value_or(""));
  std::string reply;
  const std::vector<uint8_t> normal = NormalCollectorReply();
  ASSERT_TRUE(ReadExactly(fd, normal.size(), &reply));
  EXPECT_EQ(std::string(normal.begin(), normal.end()), reply);

  EXPECT_FALSE(collector.StreamCorrupted());
  ASSERT_TRUE(SendBytes(fd, {'x', 'y'}));
  std::string rest;
  // The collector sets its flag before it closes the socket, so once this read fails the next
  // check cannot come too early.
  EXPECT_FALSE(ReadExactly(fd, 1, &rest));  // dropped
  EXPECT_TRUE(collector.StreamCorrupted());
  close(fd);
}

TEST(FakeDataReportCollectorTest, RefusesWhileDownAndComesBackOnItsPort) {
  FakeDataReportCollector collector;
  ASSERT_TRUE(collector.GoDown());
  EXPECT_EQ(-1, ConnectTo(collector.port()));
  ASSERT_TRUE(collector.ComeUp());
  // ComeUp returns after the listener is in place, so no retry is needed.
  const int fd = ConnectTo(collector.port());
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

}  // namespace
}  // namespace zomirel::test
