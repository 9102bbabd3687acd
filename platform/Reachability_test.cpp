/*
 * Tests the reachability code at three levels: the /proc parsers on fixed texts, the two ways of
 * asking against the running kernel, and the change watch on a socket pair in place of netlink.
 * The live tests need readable routing tables but pass with or without a default route, since they
 * compare answers and do not expect a particular one.
 */
#include "platform/Reachability.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zomirel::platform {
namespace reachability_test {

using Names = std::vector<std::string>;

TEST(ReachabilityParseTest, ProcNetRouteDefaults) {
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      // A default route that is down, and one that rejects.
      "wlan0\t00000000\t0101A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
      "wwan0\t00000000\t00000000\t0001\t0\t0\t700\t00000000\t0\t0\t0\n";
  // Only flags with the up bit and without reject survive: 0003 and 0001 pass, 0002 is not up,
  // 0201 rejects. The second eth0 line and docker0 have a non-zero destination. wwan0 shows that
  // no gateway is needed.
  EXPECT_EQ(ParseProcNetRouteDefaults(text), (Names{"eth0", "wwan0"}));
  // The heading alone, or nothing.
  EXPECT_TRUE(ParseProcNetRouteDefaults(text.substr(0, text.find('\n') + 1)).empty());
  EXPECT_TRUE(ParseProcNetRouteDefaults("").empty());
}

TEST(ReachabilityParseTest, ProcNetIpv6RouteDefaults) {
  const std::string zero(32, '0');
  const std::string text = zero + " 00 " + zero +
                           " 00 fe800000000000000000000000000001 00000400 00000001 00000000 "
                           "00000003     eth0\n" +
                           // The kernel's unreachable default on lo.
                           zero + " 00 " + zero + " 00 " + zero +
                           " ffffffff 00000001 00000000 00200200       lo\n" +
                           "20010db8000000000000000000000000 40 " + zero + " 00 " + zero +
                           " 00000100 00000001 00000000 00000001     eth1\n";
  // On lo, 00200200 contains the reject bit and lacks the up bit; eth1 has a non-zero destination
  // and prefix 40.
  EXPECT_EQ(ParseProcNetIpv6RouteDefaults(text), (Names{"eth0"}));
  EXPECT_TRUE(ParseProcNetIpv6RouteDefaults("garbage line\n").empty());
}

// Both ways of asking read the same kernel table, so they must agree.
TEST(ReachabilityTest, NetlinkAgreesWithProc) {
  bool from_netlink = false;
  bool from_proc = false;
  ASSERT_TRUE(NetlinkHasUsableDefaultRoute(&from_netlink));
  ASSERT_TRUE(ProcHasUsableDefaultRoute(&from_proc));
  EXPECT_EQ(from_netlink, from_proc);

  ReachabilityFlags flags;
  ASSERT_TRUE(DefaultRouteFlags(&flags));
  // The real source asks netlink first, so its answer is compared with that one.
  EXPECT_EQ(flags.reachable, from_netlink);
  EXPECT_FALSE(flags.connection_required);
  EXPECT_FALSE(flags.intervention_required);
}

TEST(ReachabilityTest, TestSourceReplacesTheSystem) {
  struct Failing final : ReachabilitySource {
    // False means that the question could not be answered, which differs from answering "not
    // reachable".
    bool DefaultRouteFlags(ReachabilityFlags*) override { return false; }
  } failing;
  ReachabilitySource* before = SetReachabilitySourceForTesting(&failing);
  ReachabilityFlags flags;
  EXPECT_FALSE(DefaultRouteFlags(&flags));
  // The installed pointer is shared by the whole process and `failing` ends with this test, so the
  // earlier source must go back.
  SetReachabilitySourceForTesting(before);
  EXPECT_TRUE(DefaultRouteFlags(&flags));
}

// The watch reads announcements without waiting: none waiting means no
// change; any number waiting is one change, all taken; without a socket
// every question is a change.
TEST(RouteChangeWatchTest, DrainsAnnouncementsWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
  // The watch now owns `fds[0]` and closes it; the test closes only the other end.
  RouteChangeWatch watch(fds[0]);
  // A descriptor handed in skips the opening step, and with it the true that a first question
  // otherwise gives.
  EXPECT_FALSE(watch.Changed());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(send(fds[1], "x", 1, 0), 1);
  EXPECT_TRUE(watch.Changed());
  EXPECT_FALSE(watch.Changed()) << "all three were taken at once";
  close(fds[1]);

  RouteChangeWatch failed(-1);
  EXPECT_TRUE(failed.Changed());
  EXPECT_TRUE(failed.Changed());
}

}  // namespace
}  // namespace zomirel::platform
