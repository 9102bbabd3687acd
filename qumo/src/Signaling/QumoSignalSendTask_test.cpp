/*
 * Checks a send task on its own, without a queue or a network. One test drives NextServer through
 * a table of port lists and compares the ports it returns call by call. The other stores a frame
 * and retry settings, reads them back, and tries both lookup functions with matching, differing
 * and null tasks.
 */
#include "qumo/src/Signaling/QumoSignalSendTask.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_signal_send_task_test {

TEST(QumoSignalSendTaskTest, NextServerReturnsTheCurrentPortThenRotates) {
  struct Case {
    const char* name;
    std::vector<uint32_t> ports;
    uint32_t start;
    std::vector<uint32_t> returned;  // ports of successive NextServer calls
  };
  // Each returned list begins with the start port itself, because NextServer moves on only after
  // it has filled in the result. From 16285, the last entry, the sequence is therefore 16285,
  // 8000, 8080.
  const std::vector<Case> cases = {
      {"through the list and round", {8000, 8080, 16285}, 8000, {8000, 8080, 16285, 8000}},
      {"last wraps to first", {8000, 8080, 16285}, 16285, {16285, 8000, 8080}},
      {"port not in list stays", {8000, 8080}, 9000, {9000, 9000}},
      {"empty list stays", {}, 8000, {8000, 8000}},
      {"single entry", {8000}, 8000, {8000, 8000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rotation changes the task, so each row needs a fresh one.
    QumoSignalSendTask task(0x3001);
    Wn_Server server;
    server.ip = 0x0100007F;
    server.port = c.start;
    server.type = 0;
    server.ipv6 = std::string(16, '\x01');
    server.family = Wn_Server::kFamilyIPv6;
    task.SetServer(server);
    task.SetPortList(c.ports);
    for (uint32_t expected : c.returned) {
      const Wn_Server next = task.NextServer();
      EXPECT_EQ(next.port, expected);
      EXPECT_EQ(next.ip, server.ip);
      EXPECT_EQ(next.ipv6, server.ipv6);
      EXPECT_EQ(next.family, Wn_Server::kFamilyIPv6);
      EXPECT_EQ(next.reserved, 0);
    }
  }
}

TEST(QumoSignalSendTaskTest, KeepsItsPacketWithSpareCapacityAndMatchesBySequenceAndCommand) {
  const uint8_t frame[] = {'{', 0, 0, 0, 0, 0, 0, 0, 0, '}'};
  ZoCopyOnWriteBuffer packet(frame, sizeof(frame));
  auto task = std::make_shared<QumoSignalSendTask>(0x2001);
  task->SetPacket(17, packet, 5, 500);
  task->SetRetryInfo(1700000000000ULL, 0, "serialTask");

  EXPECT_EQ(task->packet(), packet);
  // The frame is 10 bytes, so at least 60 must be reserved; a larger capacity is accepted too.
  EXPECT_GE(task->packet().capacity(), sizeof(frame) + 50);
  // A copy, not the caller's storage.
  EXPECT_NE(task->packet().cdata(), packet.cdata());
  EXPECT_EQ(task->retry_count(), 5u);
  EXPECT_EQ(task->retry_interval_ms(), 500u);
  EXPECT_EQ(task->GetRetryInfo().first, 1700000000000ULL);
  EXPECT_EQ(task->GetRetryInfo().context, "serialTask");

  EXPECT_TRUE(compare(task, 17));
  EXPECT_FALSE(compare(task, 18));
  EXPECT_TRUE(compareCmd(task, 0x2001));
  EXPECT_FALSE(compareCmd(task, 0x2003));

  // Capture starts after the lookups above, so the two lines counted come from the null tasks, one
  // from each function.
  test::LogCapture log;
  EXPECT_FALSE(compare(nullptr, 17));
  EXPECT_FALSE(compareCmd(nullptr, 0x2001));
  EXPECT_EQ(log.Count(4, "Signal: SendTask task == NULL, ERROR"), 2);
}

}  // namespace
}  // namespace zomirel
