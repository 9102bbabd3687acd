/*
 * Exercises resolving a URL's host and measuring UDP bandwidth, both through the public calls
 * alone. The resolve tests install a scripted lookup for their scope, except one that goes to the
 * system resolver. The probe tests send to a local echo peer whose callback sees each packet,
 * moves a fake clock and decides whether to echo it, so the measured time follows from the packets
 * and not from the machine. A guard thread jumps that clock if a probe hangs, which is why the
 * clock is declared before the peer and the guard that use it.
 */
#include "basic/networks/zog_connect_util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/UdpEchoPeer.h"

namespace zog_connect_util_test {

using zomirel::test::FakeClock;
using zomirel::test::LogCapture;
using zomirel::test::UdpEchoPeer;

// Installs a name lookup for its scope.
class ScopedResolver {
 public:
  // The setter hands back the lookup it replaced, and that one is kept for the destructor.
  explicit ScopedResolver(ZoNameResolver resolver)
      : previous_(zog_set_name_resolver(std::move(resolver))) {}
  // Scopes must end in reverse order of creation, or an older lookup would be put back over a
  // newer one. Locals that the lookup captures by reference have to be declared before this
  // object.
  ~ScopedResolver() { zog_set_name_resolver(previous_); }

 private:
  ZoNameResolver previous_;
};

// Expects a valid dotted literal, since a bad one would leave the address at 0.0.0.0. The port is
// given in host order and stored in network order.
ZoSResolvedAddress V4(const char* dotted, uint16_t port) {
  ZoSResolvedAddress result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &address.sin_addr);
  result.family = AF_INET;
  // The storage is larger than a sockaddr_in, so length records how many of its bytes count.
  memcpy(&result.address, &address, sizeof(address));
  result.length = sizeof(address);
  return result;
}

// The port stays 0 from the zeroed structure.
ZoSResolvedAddress V6(const char* text) {
  ZoSResolvedAddress result;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  result.family = AF_INET6;
  memcpy(&result.address, &address, sizeof(address));
  result.length = sizeof(address);
  return result;
}

// Gives an empty string for a family other than IPv4 or IPv6, so a slot that was never filled
// cannot match an expected address.
std::string DottedOf(const sockaddr_storage& slot) {
  char text[INET6_ADDRSTRLEN] = {};
  if (slot.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(slot).sin_addr, text, sizeof(text));
  } else if (slot.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(slot).sin6_addr, text, sizeof(text));
  }
  return text;
}

TEST(ResolveUrlHostTest, FindsTheHostPartAndRejectsMalformedUrls) {
  std::vector<std::string> asked;
  // Records each host it is asked for and answers with one fixed address, so a test can tell a
  // refused URL from one that reached the lookup.
  ScopedResolver fake([&asked](const std::string& host, std::vector<ZoSResolvedAddress>* out) {
    asked.push_back(host);
    out->push_back(V4("192.0.2.7", 80));
    return 0;
  });
  struct Case {
    std::string url;
    int result;
    std::string host;  // empty: no lookup made
  };
  // The codes separate the failures: -1 for no "://", -2 for nothing behind it, -3 for an empty or
  // overlong host. A colon after the first slash belongs to the path, as in "/a:b". The length
  // limit is tested on both sides: 255 characters are looked up, 256 are refused without a lookup.
  const Case cases[] = {
      {"collector.example.test", -1, ""},
      {"http:/collector.example.test", -1, ""},
      {"http://", -2, ""},
      {"://", -2, ""},
      {"http:///path", -3, ""},
      {"http://:8080/x", -3, ""},
      {"https://collector.example.test:20166/report", 0, "collector.example.test"},
      {"http://collector.example.test/a:b", 0, "collector.example.test"},
      {"http://collector.example.test:1", 0, "collector.example.test"},
      {"tcp://collector.example.test", 0, "collector.example.test"},
      {"http://" + std::string(255, 'h') + "/x", 0, std::string(255, 'h')},
      {"http://" + std::string(256, 'h') + "/x", -3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    asked.clear();
    sockaddr_storage slots[2] = {};
    uint32_t lengths[2] = {};
    // Set again for each case because a successful call overwrites it, here with 1.
    int count = 2;
    EXPECT_EQ(zog_resolve_url_host(c.url.c_str(), slots, lengths, &count), c.result);
    if (c.host.empty()) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0], c.host);
    }
    if (c.result == 0) {
      EXPECT_EQ(count, 1);
      EXPECT_EQ(DottedOf(slots[0]), "192.0.2.7");
      EXPECT_EQ(lengths[0], sizeof(sockaddr_in));
    } else {
      EXPECT_EQ(count, 2) << "count is only set on success";
    }
  }

  sockaddr_storage slot{};
  uint32_t length = 0;
  int count = 1;
  // The URL is well formed, so -1 can come only from the null argument; each pointer takes its
  // turn.
  EXPECT_EQ(zog_resolve_url_host("http://h/", &slot, &length, nullptr), -1);
  EXPECT_EQ(zog_resolve_url_host(nullptr, &slot, &length, &count), -1);
  EXPECT_EQ(zog_resolve_url_host("http://h/", nullptr, &length, &count), -1);
  EXPECT_EQ(zog_resolve_url_host("http://h/", &slot, nullptr, &count), -1);
}

TEST(ResolveUrlHostTest, WalksAtMostCountResultsAndSkipsOtherFamilies) {
  std::vector<ZoSResolvedAddress> answer = {V4("192.0.2.1", 80), V6("2001:db8::2"),
                                            V4("192.0.2.3", 80), V4("192.0.2.4", 80),
                                            V4("192.0.2.5", 80)};
  // The answer is captured by reference, so the edits made to it further down show up in the next
  // lookup.
  ScopedResolver fake([&answer](const std::string&, std::vector<ZoSResolvedAddress>* out) {
    *out = answer;
    return 0;
  });

  sockaddr_storage slots[4];
  uint32_t lengths[4];
  // The fill makes untouched entries recognisable: an unwritten length reads as 0xEEEEEEEE.
  auto reset = [&] {
    memset(slots, 0xEE, sizeof(slots));
    memset(lengths, 0xEE, sizeof(lengths));
  };

  reset();
  int count = 2;
  ASSERT_EQ(zog_resolve_url_host("http://five.example.test/", slots, lengths, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(DottedOf(slots[0]), "192.0.2.1");
  EXPECT_EQ(DottedOf(slots[1]), "2001:db8::2");
  EXPECT_EQ(lengths[1], sizeof(sockaddr_in6));
  EXPECT_EQ(lengths[2], 0xEEEEEEEEu) << "nothing written past the caller's count";

  // A result of another family uses up its slot and leaves it as it was.
  answer[1].family = AF_UNIX;
  reset();
  count = 4;
  ASSERT_EQ(zog_resolve_url_host("http://five.example.test/", slots, lengths, &count), 0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(DottedOf(slots[0]), "192.0.2.1");
  EXPECT_EQ(lengths[1], 0xEEEEEEEEu);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&slots[1])[0], 0xEE);
  EXPECT_EQ(DottedOf(slots[2]), "192.0.2.3");
  EXPECT_EQ(DottedOf(slots[3]), "192.0.2.4");

  // Fewer results than room.
  answer.resize(1);
  count = 4;
  ASSERT_EQ(zog_resolve_url_host("http://one.example.test/", slots, lengths, &count), 0);
  EXPECT_EQ(count, 1);

  // A count of 0 walks nothing and needs no slots.
  count = 0;
  ASSERT_EQ(zog_resolve_url_host("http://one.example.test/", nullptr, nullptr, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST(ResolveUrlHostTest, LookupFailureIsMinusThree) {
  // The lookup's own -2 must not leak out, since callers know -2 as a URL with nothing behind
  // "://".
  ScopedResolver fake([](const std::string&, std::vector<ZoSResolvedAddress>*) { return -2; });
  sockaddr_storage slot{};
  uint32_t length = 0;
  int count = 1;
  EXPECT_EQ(zog_resolve_url_host("http://down.example.test/", &slot, &length, &count), -3);
  EXPECT_EQ(count, 1);
}

// No lookup is installed here, so the names go through the system resolver.
TEST(ResolveUrlHostTest, SystemResolverAnswersLoopbackNamesAndRefusesInvalidOnes) {
  sockaddr_storage slots[8] = {};
  uint32_t lengths[8] = {};

  for (const char* url : {"http://127.0.0.1:8080/path", "https://localhost/report"}) {
    SCOPED_TRACE(url);
    int count = 8;
    ASSERT_EQ(zog_resolve_url_host(url, slots, lengths, &count), 0);
    ASSERT_GE(count, 1);
    // localhost may also yield an IPv6 address, in either order, so one matching IPv4 entry
    // anywhere is enough.
    bool found_loopback = false;
    for (int i = 0; i < count; ++i) {
      if (slots[i].ss_family != AF_INET) continue;
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(slots[i]);
      found_loopback |= DottedOf(slots[i]) == "127.0.0.1" && lengths[i] == sizeof(sockaddr_in) &&
                        ntohs(v4.sin_port) == 80;  // the "http" service, not the URL's port
    }
    EXPECT_TRUE(found_loopback);
  }

  // The .invalid top-level domain is reserved and never resolves.
  int count = 8;
  EXPECT_EQ(zog_resolve_url_host("http://qumo-probe.invalid/x", slots, lengths, &count), -3);
}

// Ends a probe that would otherwise wait for a frozen clock: if the test body
// is still running after `limit`, time jumps far past the probe's deadline.
class ClockDeadlineGuard {
 public:
  // Starts waiting at once in its own thread. The clock is held by reference and must outlive the
  // guard.
  ClockDeadlineGuard(FakeClock& clock, std::chrono::seconds limit)
      : thread_([this, &clock, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          // wait_for returns false only when the limit has passed with done_ still unset, so a
          // test that finishes in time leaves the clock alone.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) clock.AdvanceMs(60000);
        }) {}
  // done_ changes under the mutex so the waiting thread cannot miss it between its check and its
  // sleep. The join keeps the mutex and condition alive until that thread has left them.
  ~ClockDeadlineGuard() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so that the members its function uses are built before the thread starts.
  std::thread thread_;
};

// Needs at least four bytes from the given offset. The bytes are read unsigned, as char may be
// signed; 00 00 03 E8 gives 1000.
uint32_t Be32(const std::string& packet, size_t at) {
  const auto* p = reinterpret_cast<const uint8_t*>(packet.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The -1 values show whether the probe wrote its outputs.
struct ProbeResult {
  int code = 0;
  int32_t throughput = -1;
  int32_t loss = -1;
  int32_t rtt = -1;
};

ProbeResult Probe(const UdpEchoPeer& peer, uint32_t kbits) {
  ProbeResult r;
  r.code = zof_test_band_width_from_port(0, peer.address(), peer.port(), kbits, &r.throughput,
                                         &r.loss, &r.rtt);
  return r;
}

TEST(BandWidthProbeTest, FullEchoGivesNoLossAndEndsOnTheLastEcho) {
  FakeClock clock;
  // Read before a packet can move the clock, so it is the exact time expected in the first packet.
  const int64_t start_utc_us = clock.UtcMs() * 1000;
  // Each packet spends one millisecond on the way.
  UdpEchoPeer peer([&clock](const std::string&) {
    clock.AdvanceMs(1);
    return true;
  });
  ASSERT_TRUE(peer.ok());
  LogCapture log;
  ClockDeadlineGuard guard(clock, std::chrono::seconds(30));

  // 80 kbit makes 10 packets of 1000 bytes, 8 kbit each.
  const ProbeResult r = Probe(peer, 80);
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.loss, 0);
  // 10 packets of 8 kbit within 10 ms of (fake) time.
  EXPECT_EQ(r.throughput, 8000);
  // The round trip is in microseconds, so the one-millisecond step of the peer sets the lower
  // bound of 1000.
  EXPECT_GE(r.rtt, 1000);
  EXPECT_LE(r.rtt, 2000);

  const std::vector<std::string> packets = peer.Received();
  ASSERT_EQ(packets.size(), 10u);
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& p = packets[i];
    ASSERT_EQ(p.size(), 1000u);
    // Every number in the packet is big-endian: the size at 0, a sequence counted from 1 at 4,
    // then the send time as seconds at 8 and microseconds at 12.
    EXPECT_EQ(Be32(p, 0), 1000u);
    EXPECT_EQ(Be32(p, 4), i + 1);
    EXPECT_EQ(static_cast<uint8_t>(p[999]), 4);
    // Widened before multiplying, because seconds times a million does not fit 32 bits.
    const int64_t sent_us = int64_t{Be32(p, 8)} * 1000000 + Be32(p, 12);
    EXPECT_GE(sent_us, start_utc_us);
    EXPECT_LT(Be32(p, 12), 1000000u);
  }
  EXPECT_EQ(Be32(packets[0], 8) * int64_t{1000000} + Be32(packets[0], 12), start_utc_us);

  char first[64];
  snprintf(first, sizeof(first), "ip:%0x port:%d\n", peer.address(), peer.port());
  EXPECT_TRUE(log.Has(kZoLogInfo, first));
  EXPECT_TRUE(log.Has(kZoLogInfo, "unit: 1000 bytes, count: 10, interval: 100 ms\n"));
  EXPECT_EQ(log.Count(kZoLogWarning, "recv done!\n"), 1);
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, "\nsend 80 kb, recv 80 kb, avgrtt "), 1);
}

TEST(BandWidthProbeTest, DroppedEchoesCountAsLoss) {
  FakeClock clock;
  UdpEchoPeer peer([&clock](const std::string& packet) {
    // Dropped packets move the clock as well, so the run still takes 10 ms.
    clock.AdvanceMs(1);
    const uint32_t sequence = Be32(packet, 4);
    return sequence != 3 && sequence != 7;
  });
  ASSERT_TRUE(peer.ok());
  ClockDeadlineGuard guard(clock, std::chrono::seconds(30));

  const ProbeResult r = Probe(peer, 80);
  ASSERT_EQ(r.code, 0);
  // Loss is counted in thousandths: 2 of 10 packets is 200. The 8 echoes carry 64 kbit in 10 ms,
  // which is 6400 kbit per second.
  EXPECT_EQ(r.loss, 200);
  EXPECT_EQ(r.throughput, 6400);
}

TEST(BandWidthProbeTest, MissingEchoesEndThe1200MsWindow) {
  struct Case {
    const char* name;
    bool echo_all_but_last;
    int expected;
  };
  // Packet 10 is not echoed in either case. With echoes for 1 to 9 the result is -8, with none at
  // all it is -7.
  const Case cases[] = {
      {"last echo missing", true, -8},
      {"no echo at all", false, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    UdpEchoPeer peer([&clock, &c](const std::string& packet) {
      if (Be32(packet, 4) == 10) {
        // Jumps past the 1200 ms window once the last packet has arrived, so the probe ends
        // without real waiting.
        clock.AdvanceMs(1300);
        return false;
      }
      return c.echo_all_but_last;
    });
    ASSERT_TRUE(peer.ok());
    ClockDeadlineGuard guard(clock, std::chrono::seconds(30));
    int32_t throughput = -1;
    int32_t loss = -1;
    int32_t rtt = -1;
    EXPECT_EQ(
        zof_test_band_width_from_port(0, peer.address(), peer.port(), 80, &throughput, &loss, &rtt),
        c.expected);
    EXPECT_EQ(peer.Received().size(), 10u) << "every packet is sent before the window closes";
    EXPECT_EQ(throughput, -1) << "outputs are only written on success";
  }
}

TEST(BandWidthProbeTest, RefusesBadAmountsAndABusyLocalPort) {
  // 0 and 7 are less than the 8 kbit of a single packet; 100001 is refused for being too large.
  for (uint32_t kbits : {0u, 7u, 100001u}) {
    SCOPED_TRACE(kbits);
    int32_t throughput = 0;
    int32_t loss = 0;
    int32_t rtt = 0;
    EXPECT_EQ(zof_test_band_width(htonl(INADDR_LOOPBACK), 9, kbits, &throughput, &loss, &rtt), -1);
  }

  const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Port 0 lets the kernel choose a free port, and getsockname then reads back which one it took.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(local);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length), 0);

  LogCapture log;
  int32_t throughput = 0;
  int32_t loss = 0;
  int32_t rtt = 0;
  EXPECT_EQ(zof_test_band_width_from_port(ntohs(local.sin_port), htonl(INADDR_LOOPBACK), 9, 80,
                                          &throughput, &loss, &rtt),
            -4);
  EXPECT_TRUE(log.Has(kZoLogError, "bind failed!\n"));
  // The holder stays open until the probe has returned, as closing it earlier would free the port.
  close(holder);
}

}  // namespace
