/*
 * Exercises QuietWait::Wait() and PendingUdpQueues() with loopers and loopback sockets while the
 * test moves the clock by hand. One test has two loopers pass tasks to each other once their
 * timers are due, one keeps parts at work past the limit, and one leaves a datagram unread. Each
 * wait that is expected to fail is followed by one that must succeed once the cause is gone.
 */
#include "tests/support/QuietWait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/FakeClock.h"
#include "tests/support/LooperSync.h"

namespace zomirel::test {
namespace quiet_wait_test {

using namespace std::chrono_literals;

class QuietWaitTest : public ::testing::Test {
 protected:
  std::shared_ptr<IOLooper> Started(const char* name, bool io_mode) {
    return loopers_.Start(name, io_mode);
  }
  void TearDown() override { loopers_.StopAll(); }

  FakeClock clock_;
  StartedLoopers loopers_;
};

TEST_F(QuietWaitTest, WaitsUntilTimersDueOnTheClockAndAllTheyHandOnHaveRun) {
  auto a = Started("QuietA", false);
  auto b = Started("QuietB", true);
  std::atomic<int> hops{0};
  // Each hop hands the next to the other looper.
  std::function<void(int)> hop = [&](int left) {
    hops.fetch_add(1);
    // An even `left` goes to b and an odd one to a: 400 on a's timer posts to b, where 399 posts
    // back to a. The chain ends at 0, after 401 calls.
    if (left > 0) (left % 2 ? a : b)->PostTask(ZOC_FROM_HERE, [&hop, left] { hop(left - 1); });
  };
  a->PostPeriodTask(ZOC_FROM_HERE, 20, [&] { hop(400); }, false);
  b->PostPeriodTask(ZOC_FROM_HERE, 20, [&] { hop(400); }, false);
  QuietWait quiet;
  quiet.Add([&](QuietWait::Round& round) {
    round.Looper("a", a);
    round.Looper("b", b);
  });
  std::string report;
  ASSERT_TRUE(quiet.Wait(QuietWait::kDefaultLimit, &report)) << report;
  EXPECT_EQ(hops.load(), 0);
  clock_.AdvanceMs(19);
  ASSERT_TRUE(quiet.Wait(QuietWait::kDefaultLimit, &report)) << report;
  EXPECT_EQ(hops.load(), 0);
  // At 19 ms neither timer was due; this millisecond makes both due. The exact count below holds
  // only if Wait() returned after both chains had ended: 2 x 401 = 802 hops.
  clock_.AdvanceMs(1);
  ASSERT_TRUE(quiet.Wait(QuietWait::kDefaultLimit, &report)) << report;
  EXPECT_EQ(hops.load(), 2 * 401);
}

TEST_F(QuietWaitTest, PartThatNeverRestsFailsTheWaitByName) {
  auto busy = Started("QuietBusy", false);
  std::function<void()> again = [&] { busy->PostTask(ZOC_FROM_HERE, again); };
  busy->PostTask(ZOC_FROM_HERE, again);
  // A counted part at work every time it is read until it rests. (Counting
  // the looper's tasks instead left the count unchanged between two reads
  // whenever the loaded looper had not yet run its next task.)
  std::atomic<uint64_t> counted{0};
  std::atomic<bool> resting{false};
  QuietWait quiet;
  quiet.Add([&](QuietWait::Round& round) {
    round.Looper("busy looper", busy);
    // Until it rests, each round reads one more than the last (1, 2, 3), and Count() allows for no
    // work added by the reading itself, so no two rounds match.
    round.Count("counted part", resting.load() ? counted.load() : counted.fetch_add(1) + 1);
  });
  std::string report;
  EXPECT_FALSE(quiet.Wait(200ms, &report));
  EXPECT_NE(report.find("not quiet after 200 ms"), std::string::npos) << report;
  EXPECT_NE(report.find("busy looper: work "), std::string::npos) << report;
  EXPECT_NE(report.find("counted part: work "), std::string::npos) << report;
  // Stopped, it refuses the next post and is left out of the wait.
  busy->Stop();
  resting = true;
  EXPECT_TRUE(quiet.Wait(QuietWait::kDefaultLimit, &report)) << report;

  // A part that is in the middle of something is not quiet, whatever its count.
  std::atomic<bool> handling{true};
  // The count of 7 is the same in each round, so `busy` alone holds the wait back. Changes()
  // writes "busy" only for a part whose count did not move, as here.
  quiet.Add([&](QuietWait::Round& round) { round.Count("handler", 7, handling.load()); });
  EXPECT_FALSE(quiet.Wait(100ms, &report));
  EXPECT_NE(report.find("handler: busy"), std::string::npos) << report;
  handling = false;
  EXPECT_TRUE(quiet.Wait(QuietWait::kDefaultLimit, &report)) << report;
}

// An empty datagram waits in the queue too, and IPv6 sockets count as well.
TEST_F(QuietWaitTest, DatagramThatNobodyReadsFailsTheWaitWithItsAddress) {
  struct Case {
    int family;
    size_t payload;
  };
  for (const Case& c : {Case{AF_INET, 5}, Case{AF_INET, 0}, Case{AF_INET6, 5}}) {
    SCOPED_TRACE(testing::Message() << (c.family == AF_INET ? "IPv4" : "IPv6") << ", " << c.payload << " bytes");
    const int fd = socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_storage address = {};
    socklen_t length;
    if (c.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    }
    // Port 0 in the zeroed address lets the kernel choose a free port; getsockname() reads it back
    // for the expected text and as the target, so the socket sends to itself.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), length));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    const std::string where =
        c.family == AF_INET
            ? "127.0.0.1:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port))
            : "[::1]:" + std::to_string(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port));
    EXPECT_TRUE(PendingUdpQueues().empty());
    ASSERT_EQ(static_cast<ssize_t>(c.payload),
              sendto(fd, "hello", c.payload, 0, reinterpret_cast<sockaddr*>(&address), length));

    const std::vector<std::string> pending = PendingUdpQueues();
    ASSERT_EQ(pending.size(), 1u);
    // Only the address is compared: the figure after it is the memory the kernel charges for the
    // datagram, not the payload size, and so is above 0 even for an empty one.
    EXPECT_EQ(pending[0].rfind(where + ": ", 0), 0u) << pending[0];
    // With no part added, any two rounds match, so the waiting datagram alone makes this wait
    // fail.
    QuietWait quiet;
    std::string report;
    EXPECT_FALSE(quiet.Wait(100ms, &report));
    EXPECT_NE(report.find("datagrams waiting at " + where), std::string::npos) << report;

    char buffer[8];
    ASSERT_EQ(static_cast<ssize_t>(c.payload), recv(fd, buffer, sizeof(buffer), 0));
    EXPECT_TRUE(quiet.Wait(QuietWait::kDefaultLimit, &report)) << report;
    close(fd);
  }
}

}  // namespace quiet_wait_test
}  // namespace zomirel::test
