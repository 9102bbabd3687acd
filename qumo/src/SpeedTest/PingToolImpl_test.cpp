/*
 * Drives the ping tool with a fake clock and a fake ICMP socket and checks the echoes it sends and
 * the reports it makes. The fake socket records each echo in a shared state, from which a test
 * builds replies and writes them into a socket pair that the tool's looper polls like a real
 * socket. Since the tool works on its own thread, a test must sync with the looper after each
 * request or clock step before it looks at results. The last test uses the real socket and real
 * time on loopback.
 */
#include "qumo/src/SpeedTest/PingToolImpl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/module/ZoCStatusStore.h"
#include "basic/utils/zog_logger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"

namespace zomirel {
namespace ping_tool_impl_test {

// In network byte order, as sockaddr_in and the gateway callback want it.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// One echo request as the fake socket saw it go out.
struct SentEcho {
  std::vector<uint8_t> bytes;
  std::string to;
};

// Shared between the test and the socket the tool owns: records what is
// sent and hands back the replies the test releases. Destinations off the
// loopback network are refused, as no test may send there.
struct FakeIcmpState {
  std::mutex mutex;
  bool datagram = true;
  bool fail_sends = false;
  bool refused_destination = false;
  // The tool's socket owns end 0, the test writes replies to end 1.
  int pair[2] = {-1, -1};
  std::vector<SentEcho> sent;
  // A socket pair carries no IPv4 sender, so senders queue here in the order of the datagrams.
  // Each is pushed before its datagram is written, so that the reader finds it.
  std::deque<sockaddr_in> reply_from;

  ~FakeIcmpState() {
    if (pair[1] >= 0) close(pair[1]);
  }
  // The reply of echo `index`, as the system would deliver it, from `from`.
  void Reply(size_t index, const char* from, uint16_t rewritten_id = 0) {
    std::vector<uint8_t> reply;
    sockaddr_in sender{};
    {
      std::lock_guard<std::mutex> lock(mutex);
      reply = sent.at(index).bytes;
      sender.sin_family = AF_INET;
      sender.sin_addr.s_addr = Ip(from);
      reply_from.push_back(sender);
    }
    // Type 0 makes the request an echo reply. The checksum is left as it was, because the tool
    // does not check it.
    reply[0] = 0;
    // Changes the header field only; the copy in bytes 8 and 9 keeps the identifier the tool
    // chose.
    if (rewritten_id != 0) {
      reply[4] = static_cast<uint8_t>(rewritten_id >> 8);
      reply[5] = static_cast<uint8_t>(rewritten_id);
    }
    // A raw socket delivers the IPv4 header too: 20 bytes, with 0x45 for version 4 and five 32-bit
    // words.
    if (!datagram) {
      std::vector<uint8_t> header(20, 0);
      header[0] = 0x45;
      reply.insert(reply.begin(), header.begin(), header.end());
    }
    ASSERT_EQ(write(pair[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }
  // A datagram of the test's own making, as a reply from `from`.
  void Inject(std::vector<uint8_t> reply, const char* from) {
    sockaddr_in sender{};
    sender.sin_family = AF_INET;
    sender.sin_addr.s_addr = Ip(from);
    {
      // The lock is released before the write, so the looper is not held up when it wakes and pops
      // the sender.
      std::lock_guard<std::mutex> lock(mutex);
      reply_from.push_back(sender);
    }
    ASSERT_EQ(write(pair[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  }
  size_t SentCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent.size();
  }
  // True once the tool has read every reply written so far (bounded: a
  // loaded machine may take a while to wake the tool's looper).
  bool RepliesRead() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        // An empty queue means read, not yet handled: the looper may still be working on the last
        // reply, which is why Sync goes on to sync the looper.
        if (reply_from.empty()) return true;
      }
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Returns a copy, so a test can walk it while the looper adds more.
  std::vector<SentEcho> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
};

class FakeIcmpSocket final : public platform::IcmpSocket {
 public:
  explicit FakeIcmpSocket(std::shared_ptr<FakeIcmpState> state) : state_(std::move(state)) {
    // Datagram mode keeps one reply per read, as with ICMP; non-blocking mode keeps a read without
    // data from stalling the looper.
    if (state_->pair[0] < 0) socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, state_->pair);
  }
  // Marks the end as closed, so the next socket made on the same state opens a new pair.
  ~FakeIcmpSocket() override {
    close(state_->pair[0]);
    state_->pair[0] = -1;
  }
  int fd() const override { return state_->pair[0]; }
  bool datagram() const override { return state_->datagram; }
  int SendTo(const uint8_t* data, size_t size, const sockaddr_in& to) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Checked before fail_sends, so a stray destination is noted even in a test where sends fail.
    if ((ntohl(to.sin_addr.s_addr) >> 24) != 127) {
      state_->refused_destination = true;
      return -1;
    }
    if (state_->fail_sends) return -1;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, text, sizeof(text));
    state_->sent.push_back({std::vector<uint8_t>(data, data + size), text});
    return static_cast<int>(size);
  }
  int RecvFrom(uint8_t* data, size_t capacity, sockaddr_in* from) override {
    const ssize_t got = read(state_->pair[0], data, capacity);
    // Any failed read is passed on as "would block", an error on which the tool keeps its socket.
    if (got < 0) return platform::kIcmpReadWouldBlock;
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Exactly one sender is taken per datagram, which keeps the queue in step with the socket
    // pair.
    if (from && !state_->reply_from.empty()) *from = state_->reply_from.front();
    if (!state_->reply_from.empty()) state_->reply_from.pop_front();
    return static_cast<int>(got);
  }
  size_t MessageOffset(const uint8_t*, size_t) const override { return state_->datagram ? 0 : 20; }

 private:
  std::shared_ptr<FakeIcmpState> state_;
};

// A 64-byte payload makes echoes of 72 bytes; the interval is 1 s and the timer period the minimum
// of 30 s.
PingPolicy Policy(uint32_t flags, std::vector<std::string> targets, uint32_t count = 10) {
  PingPolicy p;
  p.uint32_policy = flags;
  p.rpt_targets = std::move(targets);
  p.uint32_param3 = 64;
  p.uint32_param4 = 1000;
  p.uint32_param5 = count;
  p.uint32_param6 = 30000;
  return p;
}

// Builds a tool whose socket, gateway, report and log are all replaced. The callbacks run on the
// looper thread, so the reports and log lines they collect are read and written under the mutex.
class PingToolTest : public ::testing::Test {
 protected:
  // Some tests call it again after resetting the tool, to get a new one on a changed state.
  void SetUp() override {
    PingToolImpl::Options options;
    // The lambda keeps its own pointer to the state, so a test may put another state in the member
    // without pulling it from under the old tool.
    options.open_socket = [state = state] { return std::make_unique<FakeIcmpSocket>(state); };
    options.default_gateway = [this](uint32_t* gateway) {
      *gateway = Ip(gateway_text.c_str());
      return 0;
    };
    options.send_report = [this](const report::QualityTestResultReqBody& body) {
      std::lock_guard<std::mutex> lock(mutex);
      reports.push_back(body);
    };
    options.online_log = [this](uint32_t level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      online.push_back(std::to_string(level) + " " + text);
    };
    options.default_targets = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    // Keeps the tool from reading the service configuration.
    options.default_targets_given = true;
    tool = PingToolImpl::Create(std::move(options));
  }
  // The tool goes first, as its callbacks point into the fixture.
  void TearDown() override { tool.reset(); }

  // Moves the fake clock in steps of `step` ms and lets the looper catch up
  // after each (a step runs one due task, so each is synced a few times).
  // Replies written before are read and handled first, at the time they
  // were written.
  void Advance(int64_t ms, int64_t step = 1000) {
    Sync();
    for (int64_t done = 0; done < ms; done += step) {
      // The last step is cut to what is left, so the clock moves by exactly `ms`.
      clock.AdvanceMs(std::min(step, ms - done));
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(test::SyncLooper(*tool->looper()));
    }
  }
  void Sync() {
    ASSERT_TRUE(state->RepliesRead());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(test::SyncLooper(*tool->looper()));
  }
  std::vector<report::QualityTestResultReqBody> Reports() {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  // Bytes 4 and 5 of the ICMP header hold the identifier, 6 and 7 the sequence, high byte first.
  static uint16_t IdOf(const SentEcho& e) { return static_cast<uint16_t>((e.bytes[4] << 8) | e.bytes[5]); }
  static uint16_t SeqOf(const SentEcho& e) { return static_cast<uint16_t>((e.bytes[6] << 8) | e.bytes[7]); }

  test::FakeClock clock;  // before the tool, whose looper reads it
  std::shared_ptr<FakeIcmpState> state = std::make_shared<FakeIcmpState>();
  std::string gateway_text = "127.0.0.254";
  std::mutex mutex;
  std::vector<report::QualityTestResultReqBody> reports;
  std::vector<std::string> online;
  std::shared_ptr<PingToolImpl> tool;
};

TEST(PingToolEcho, SmallestEchoAndChecksum) {
  std::vector<uint8_t> echo;
  // A payload of 8 is raised to the minimum of 16, plus 8 bytes of header: 24. The two fields and
  // the time take 18 of them, which leaves six filler bytes.
  PingToolImpl::BuildEcho(0x0401, 7, 0x0102030405060708ull, 8, &echo);
  ASSERT_EQ(echo.size(), 24u);
  EXPECT_EQ(echo[0], 8);
  EXPECT_EQ(echo[1], 0);
  EXPECT_EQ((std::vector<uint8_t>(echo.begin() + 4, echo.begin() + 10)),
            (std::vector<uint8_t>{0x04, 0x01, 0, 7, 0x04, 0x01}));
  EXPECT_EQ((std::vector<uint8_t>(echo.begin() + 10, echo.begin() + 18)),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::string(echo.begin() + 18, echo.end()), "XXXXXX");
  // A message with its checksum in place sums to zero.
  EXPECT_EQ(PingToolImpl::IcmpChecksum(echo.data(), echo.size()), 0);
  // An odd trailing byte counts as the high byte of a word.
  const uint8_t odd[] = {0x01, 0x02, 0x03};
  // The words are 0x0102 and 0x0300, together 0x0402.
  EXPECT_EQ(PingToolImpl::IcmpChecksum(odd, 3), static_cast<uint16_t>(~0x0402));
  std::vector<uint8_t> big;
  // Clamped to 65507 payload bytes, so the message has 65515.
  PingToolImpl::BuildEcho(1, 1, 0, 1'000'000, &big);
  EXPECT_EQ(big.size(), PingToolImpl::kMaxPacketSize + 8u);
}

// No policy is set, so the default flags 3 apply: gateway pings plus cycles on a signaling
// time-out.
TEST_F(PingToolTest, DefaultCycleSendsFourPerTickAndReportsGatewayFirst) {
  test::LogCapture log;
  tool->Start();
  Sync();
  tool->SignalTimeOut();
  Sync();
  EXPECT_EQ(state->SentCount(), 0u);  // a cycle's first tick comes one interval later
  Advance(1000);
  std::vector<SentEcho> sent = state->Sent();
  // Only the four targets; the gateway's first echo is due at 2 s.
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(IdOf(sent[i]), 1025 + i);  // in id order
    EXPECT_EQ(SeqOf(sent[i]), 1);
    // The default payload of 1400 bytes plus the 8-byte header.
    EXPECT_EQ(sent[i].bytes.size(), 1408u);
  }
  // Every echo answered 5 ms later, once by the gateway (pinged every 2 s).
  for (int tick = 0; tick < 10; ++tick) {
    // Taken before the clock moves, so the range from here to `after` holds just the echoes of
    // this tick, the gateway's included.
    const size_t before = state->SentCount();
    if (tick > 0) Advance(1000);
    clock.AdvanceMs(5);
    const size_t after = state->SentCount();
    for (size_t i = (tick == 0 ? 0 : before); i < after; ++i) state->Reply(i, state->Sent()[i].to.c_str());
    // Has the replies handled before the clock moves on, which keeps each round trip at 5 ms.
    Sync();
  }
  EXPECT_TRUE(log.Contains("PingTool: gateway change from 0.0.0.0 to 127.0.0.254"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(online.empty());
    // The leading 2 is the level, put in front by the fixture's callback.
    EXPECT_EQ(online[0], "2 PingTool: gateway change from 0.0.0.0 to 127.0.0.254");
  }
  // One tick that finds nothing to send, then 2 s.
  Advance(1000);
  Advance(1000);
  // The eleventh tick found nothing to send and only 1 s of the 2 s delay has passed.
  EXPECT_TRUE(Reports().empty());
  Advance(1000);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& results = reports[0].ping_result();
  ASSERT_EQ(results.size(), 5u);
  // Only the gateway's place is checked, not its loss: it is pinged during the report delay as
  // well, and nobody answers then.
  EXPECT_EQ(results[0].ping_dest(), "127.0.0.254");
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(results[i].ping_dest(), "127.0.0." + std::to_string(i));
    EXPECT_EQ(results[i].loss(), 0u);
    EXPECT_EQ(results[i].avg_rtt(), 5u);
    EXPECT_EQ(results[i].max_rtt(), 5u);
  }
  size_t per_target = 0;
  for (const SentEcho& e : state->Sent()) per_target += e.to == "127.0.0.3" ? 1 : 0;
  EXPECT_EQ(per_target, 10u);
}

TEST_F(PingToolTest, SixTargetsServeTheFirstFourFirst) {
  // Two echoes for each of six targets at four per tick: the first four take seconds 1 and 2, the
  // last two seconds 3 and 4.
  tool->SetPingPolicy(Policy(2, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, 2));
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  Advance(4000);
  std::vector<std::string> order;
  for (const SentEcho& e : state->Sent()) order.push_back(e.to);
  EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                             "127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                             "127.0.0.5", "127.0.0.6", "127.0.0.5", "127.0.0.6"}));
  EXPECT_EQ(state->Sent()[0].bytes.size(), 72u);
}

TEST_F(PingToolTest, LossDuplicatesStrangersAndFastReplies) {
  tool->SetPingPolicy(Policy(2, {"127.0.0.1", "127.0.0.2"}, 4));
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  Advance(4000);
  const std::vector<SentEcho> sent = state->Sent();
  // Two targets with four echoes each go out in turn, so even indexes belong to target 1 and odd
  // ones to target 2.
  ASSERT_EQ(sent.size(), 8u);
  // Target 1: every reply arrives in the same millisecond (rtt 0) and one
  // of them twice. Target 2: one reply from a stranger, one with a sequence
  // never sent, one answered.
  for (size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].to == "127.0.0.1") state->Reply(i, "127.0.0.1");
  }
  state->Reply(0, "127.0.0.1");
  size_t second = 1;
  // Right identifier and sequence but the wrong sender, so it must not count for target 2.
  state->Reply(second, "127.0.0.9");
  std::vector<uint8_t> future;
  // Sequence 99 is above the 4 sent so far, so the tool drops it.
  PingToolImpl::BuildEcho(IdOf(sent[second]), 99, 0, 64, &future);
  future[0] = 0;
  state->Inject(future, "127.0.0.2");
  // One byte short of the 18 that an echo's fields need.
  std::vector<uint8_t> short_reply(17, 0);
  state->Inject(short_reply, "127.0.0.2");
  // Everything so far has to be handled at 4 s, before the clock moves by 3 ms.
  Sync();
  clock.AdvanceMs(3);
  // Index 3 is target 2's second echo, sent at 2 s and answered at 4.003 s: 2003 ms.
  state->Reply(3, "127.0.0.2");
  Sync();
  // The tick at 5 s finds nothing to send, and the report follows at 7 s.
  Advance(3000);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& results = reports[0].ping_result();
  // The policy lacks the gateway bit, so the gateway has sent nothing and is left out.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].ping_dest(), "127.0.0.1");
  // Sent at +1, +2, +3 and +4 s and answered at +4 s: the last one in the
  // same millisecond still counts, the duplicate of the first counts once.
  EXPECT_EQ(results[0].loss(), 0u);
  // Round trips of 3000, 2000, 1000 and 0 ms; the running mean goes 3000, 2500, 2000, 1500.
  EXPECT_EQ(results[0].avg_rtt(), 1500u);
  EXPECT_EQ(results[0].max_rtt(), 3000u);
  EXPECT_EQ(results[1].loss(), 7500u);  // 1 of 4, in units of 0.01 %
  EXPECT_EQ(results[1].avg_rtt(), 2003u);
}

TEST_F(PingToolTest, RawSocketRepliesAndRewrittenIdentifier) {
  // The fixture has already made a tool in datagram mode, so it is dropped and built anew for raw
  // replies.
  state->datagram = false;
  tool.reset();
  SetUp();
  tool->SetPingPolicy(Policy(2, {"127.0.0.1"}, 2));
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  Advance(1000);
  clock.AdvanceMs(2);
  state->Reply(0, "127.0.0.1");
  Sync();
  Advance(1000);
  clock.AdvanceMs(4);
  state->Reply(1, "127.0.0.1");
  Sync();
  // Asks for the report in mid-cycle instead of waiting for the cycle to end.
  tool->ReportPingResult();
  Sync();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ping_result().at(0).loss(), 0u);
  // The round trips are 2 and 4 ms. The second echo is stamped with the clock at the moment it is
  // sent, 2 ms past its due time, so those 2 ms are not part of it.
  EXPECT_EQ(reports[0].ping_result().at(0).avg_rtt(), 3u);
  EXPECT_EQ(reports[0].ping_result().at(0).max_rtt(), 4u);
}

TEST_F(PingToolTest, DatagramReplyWithRewrittenIdentifierIsFoundByItsCopy) {
  tool->SetPingPolicy(Policy(2, {"127.0.0.1"}, 1));
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  Advance(1000);
  clock.AdvanceMs(6);
  // No record has the identifier 0x7777, so the match has to come from the copy in the payload.
  state->Reply(0, "127.0.0.1", 0x7777);
  Sync();
  tool->ReportPingResult();
  Sync();
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].ping_result().at(0).loss(), 0u);
  EXPECT_EQ(Reports()[0].ping_result().at(0).avg_rtt(), 6u);
}

TEST_F(PingToolTest, FailedSendsAreNotLossAndTheCycleStillEnds) {
  state->fail_sends = true;
  tool->SetPingPolicy(Policy(2, {"127.0.0.1"}, 3));
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  // Three failed tries at 1, 2 and 3 s, an empty tick at 4 s and the end of the delay at 6 s all
  // fit in here.
  Advance(7000);
  EXPECT_TRUE(Reports().empty());  // nothing went out, so nothing to report
  state->fail_sends = false;
  tool->SignalTimeOut();  // the finished cycle lets a new one start
  Sync();
  Advance(1000);
  EXPECT_EQ(state->SentCount(), 1u);
}

TEST_F(PingToolTest, PolicyDefaultsAndInvalidPolicy) {
  test::LogCapture log;
  PingPolicy zero;
  zero.uint32_policy = 2;
  // Below the minimum period; the timer flag is not set, so no timer runs in any case.
  zero.uint32_param6 = 5000;
  tool->SetPingPolicy(zero);
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  Advance(1000);
  ASSERT_EQ(state->SentCount(), 4u);  // default targets kept for an empty list
  EXPECT_EQ(state->Sent()[0].bytes.size(), 1408u);
  // Otherwise a full policy, to show that its target list is ignored along with the rest.
  PingPolicy none = Policy(0xFFFFFFFF, {"127.0.0.9"});
  tool->SetPingPolicy(none);
  Sync();
  EXPECT_TRUE(log.Contains("PingTool: SetPingPolicy flag:-1 invalid"));
  Advance(1000);
  for (const SentEcho& e : state->Sent()) EXPECT_NE(e.to, "127.0.0.9");
  PingPolicy small = Policy(2, {"127.0.0.1"});
  small.uint32_param3 = 8;
  tool->SetPingPolicy(small);
  // The running cycle goes on with the new target: ten ticks, one empty tick and the 2 s delay
  // take 13 s, so the next time-out can start a new cycle.
  Advance(20000);
  tool->SignalTimeOut();
  Sync();
  Advance(1000);
  // The payload of 8 is raised to 16, plus 8 bytes of header.
  EXPECT_EQ(state->Sent().back().bytes.size(), 24u);
  EXPECT_FALSE(state->refused_destination);
}

TEST_F(PingToolTest, TriggersFollowTheFlags) {
  struct Case {
    uint32_t flags;
    bool timeout_starts;
    bool push_starts;
  } cases[] = {{0, false, false}, {2, true, true}, {4, false, true}, {1, false, true}};
  for (const Case& k : cases) {
    // The old tool goes before its state is replaced and a fresh one is built for each case.
    tool.reset();
    state = std::make_shared<FakeIcmpState>();
    SetUp();
    tool->SetPingPolicy(Policy(k.flags, {"127.0.0.1"}, 1));
    tool->Start();
    tool->SignalTimeOut();
    Sync();
    Advance(1000);
    size_t echoes = 0;
    // Gateway echoes are not counted, as flags 1 sends them regardless of the triggers.
    for (const SentEcho& e : state->Sent()) echoes += IdOf(e) != PingToolImpl::kGatewayId;
    EXPECT_EQ(echoes, k.timeout_starts ? 1u : 0u) << k.flags;
    // A count of 1 gives an echo at 1 s, an empty tick at 2 s and the report at 4 s, just in time
    // for the push to find the tool idle.
    Advance(3000);
    tool->ReceiveServerPush();
    Sync();
    Advance(1000);
    echoes = 0;
    for (const SentEcho& e : state->Sent()) echoes += IdOf(e) != PingToolImpl::kGatewayId;
    EXPECT_EQ(echoes, (k.timeout_starts ? 1u : 0u) + (k.push_starts ? 1u : 0u)) << k.flags;
  }
}

TEST_F(PingToolTest, RequestsDuringACycleAreIgnoredAndStopReports) {
  test::LogCapture log;
  tool->SetPingPolicy(Policy(2, {"127.0.0.1"}, 5));
  tool->Start();
  tool->SignalTimeOut();
  Sync();
  Advance(2000);
  // Both requests come in mid-cycle; each must be logged as ignored and add no echo.
  tool->SignalTimeOut();
  tool->ReceiveServerPush();
  Sync();
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, "PingTool: ignore timeout ping when is pinging"), 1);
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, "PingTool: ignore push ping when is pinging"), 1);
  EXPECT_EQ(state->SentCount(), 2u);
  tool->Stop();
  Sync();
  ASSERT_EQ(Reports().size(), 1u);
  // Stop reports at once: two echoes sent and none answered is a loss of 100 %, or 10000 units.
  EXPECT_EQ(Reports()[0].ping_result().at(0).loss(), 10000u);
  Advance(5000);
  EXPECT_EQ(state->SentCount(), 2u);
  tool->SignalTimeOut();  // not started: nothing
  Sync();
  Advance(2000);
  EXPECT_EQ(state->SentCount(), 2u);
}

TEST_F(PingToolTest, TimerCyclesAndGatewayEveryTwoSeconds) {
  tool->SetPingPolicy(Policy(1 | 8, {"127.0.0.1"}, 1));
  tool->Start();
  Sync();
  Advance(6000);
  std::vector<SentEcho> sent = state->Sent();
  // Gateway echoes at 2, 4 and 6 s; the timer's first cycle is still far off.
  ASSERT_EQ(sent.size(), 3u);
  for (const SentEcho& e : sent) {
    EXPECT_EQ(IdOf(e), PingToolImpl::kGatewayId);
    EXPECT_EQ(e.to, "127.0.0.254");
  }
  ZoCStatusStore::GetInstance().StartRecord(ZoCStatusStore::kLocalMemberId);
  clock.AdvanceMs(7);
  // Index 2 is the echo of the sixth second, answered 7 ms later, and that round trip is what the
  // status store has to show.
  state->Reply(2, "127.0.0.254");
  Sync();
  EXPECT_EQ(ZoCStatusStore::GetInstance().GetIntValue(ZoCStatusStore::kLocalMemberId, 12008), 7);
  ZoCStatusStore::GetInstance().StopRecord(ZoCStatusStore::kLocalMemberId);
  // Takes the clock to 31.007 s: the timer fires at 30 s and its cycle sends the first echo one
  // interval later, at 31 s.
  Advance(25000);
  size_t targets = 0;
  for (const SentEcho& e : state->Sent()) targets += e.to == "127.0.0.1";
  EXPECT_EQ(targets, 1u);  // the timer period (30 s) started one cycle
}

// The real socket, towards 127.0.0.1 only, wherever either kind opens.
TEST(PingToolLoopback, RealEchoOfLoopback) {
  if (!platform::IcmpSocket::Open()) GTEST_SKIP() << "no ICMP socket may be opened here";
  std::mutex mutex;
  std::vector<report::QualityTestResultReqBody> reports;
  PingToolImpl::Options options;
  options.default_gateway = [](uint32_t* gateway) {
    *gateway = Ip("127.0.0.1");
    return 0;
  };
  options.send_report = [&](const report::QualityTestResultReqBody& body) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(body);
  };
  options.online_log = [](uint32_t, const std::string&) {};
  // The default list is left empty on purpose; the targets come from the policy below.
  options.default_targets_given = true;
  auto tool = PingToolImpl::Create(std::move(options));
  PingPolicy policy = Policy(2, {"127.0.0.1"}, 3);
  // Three ticks of 20 ms keep it short, but the 2 s report delay still runs in real time.
  policy.uint32_param4 = 20;
  tool->SetPingPolicy(policy);
  tool->Start();
  tool->SignalTimeOut();
  // Waits up to about 4 s, roughly twice what the cycle and its delay need.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!reports.empty()) break;
    }
    usleep(10000);
  }
  tool->Stop();
  // The callbacks hold references to the locals above, so the tool is destroyed before the reports
  // are examined.
  tool.reset();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(reports.empty());
  // Only the target: the flags leave out the gateway, although a gateway address is supplied.
  ASSERT_EQ(reports[0].ping_result().size(), 1u);
  EXPECT_EQ(reports[0].ping_result()[0].ping_dest(), "127.0.0.1");
  EXPECT_EQ(reports[0].ping_result()[0].loss(), 0u);
}

}  // namespace
}  // namespace zomirel
