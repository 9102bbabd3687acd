/*
 * Checks the speed test in three layers. The wire tests call the static builders and parsers
 * directly on hand-made bytes and JSON. The fixture tests run a complete speed test against a
 * local HTTPS server and scripted UDP access points, then compare the report posted as the second
 * request, the probes received and the listener's calls. The clock tests repeat that with time
 * moved by hand: each waits for a log line or for the worker to park before advancing, because an
 * advance made too early would shift the moment the wait is measured from.
 */
#include "qumo/src/SpeedTest/QumoSpeedTestImpl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "basic/thread/ZoCIOLooper.h"
#include "basic/utils/JsonValue.h"
#include "tests/service/FakeSpeedTestAccessPoint.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeHttpsServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LooperSync.h"
#include "tests/support/TestHome.h"
#include "tests/support/WaitUntil.h"

namespace zomirel {
namespace qumo_speed_test_impl_test {

using namespace std::chrono_literals;

// Keeps a copy of each callback so a test can inspect them afterwards. The speed test does its
// work on its own thread, so both the recording side and a test reading entries take the mutex.
class RecordingListener final : public QumoSpeedTestListener {
 public:
  void onNetworkTestCallback(const QumoSpeedTestResult& result, uint32_t finished, uint32_t total) override {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({result, finished, total});
  }
  struct Call {
    QumoSpeedTestResult result;
    uint32_t finished;
    uint32_t total;
  };
  std::mutex mutex;
  std::vector<Call> calls;
};

// Builds a successful list reply by plain concatenation, so an address must hold nothing that
// needs JSON escaping. Keys follow position: the second point gets "key2", matching its 1-based
// access id. The text has no spaces, which the tests that search for pieces such as "PacketNum":10
// and replace them depend on. With the defaults, ten probes 5 ms apart take about 50 ms, and
// results are then awaited for up to 400 ms.
std::string AccessList(const std::vector<std::pair<std::string, uint16_t>>& points, uint32_t packet_num = 10,
                       uint32_t interval = 5, uint32_t timeout = 400, uint32_t packet_len = 120) {
  std::string list;
  for (size_t i = 0; i < points.size(); ++i) {
    if (i) list += ",";
    list += R"({"SpeedTestKey":"key)" + std::to_string(i + 1) + R"(","Ip":")" + points[i].first +
            R"(","Port":)" + std::to_string(points[i].second) + R"(,"Type":1})";
  }
  // This TinyId is odd and larger than 2^53, so a double cannot hold it exactly. A parser that
  // went through floating point would change its last digits and fail the equality checks on the
  // parsed plan and on the probes.
  return R"({"RspHead":{"Cmd":1004,"SeqNo":1,"ActionStatus":"OK","ErrorInfo":"","ErrorCode":0},)"
         R"("RspBody":{"TinyId":81985529216486895,"PacketNum":)" +
         std::to_string(packet_num) + R"(,"Interval":)" + std::to_string(interval) + R"(,"Timeout":)" +
         std::to_string(timeout) + R"(,"PacketLen":)" + std::to_string(packet_len) + R"(,"AccessList":[)" + list +
         "]}}";
}

// Owns one server, looper and listener per test. The usual order is to open the access points,
// route the list reply with their ports, call Make(), then start and read the report. Make() is
// separate from SetUp() so that a test can restart the server or choose its routes first.
class SpeedTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start(home.root()));
    looper = std::make_shared<IOLooper>("SpeedTestChannel", true);
    looper->Start();
  }
  void TearDown() override {
    // The fixture lets go of the speed test while the looper and the server it uses are still up;
    // they are stopped after it.
    test.reset();
    looper->Stop();
    server.Stop();
  }
  void Make() {
    QumoSpeedTestImpl::Options options;
    // A non-empty URL takes the place of the configured "speedtest.url". It is read here, after
    // any restart of the server, so it matches the server now running.
    options.url = server.Url("/");
    options.https.ca_file = server.ca_file();
    test = QumoSpeedTestImpl::Create(looper, options);
    test->SetListener(listener);
  }
  // Answers by command, not by arrival order: the list request (1003) gets the given text and
  // anything else, such as the report (1009), gets an empty object. The handler captures its own
  // copy of the text, so the caller's string may go away.
  void ServeList(const std::string& reply) {
    server.Route("/", [reply](const test::FakeHttpsRequest& r) {
      test::FakeHttpsResponse out;
      const JsonValue body = JsonValue::Parse(r.body);
      out.body = body["ReqHead"]["Cmd"].AsInt() == 1003 ? reply : "{}";
      return out;
    });
  }
  // The values are distinct so that later checks can tell which field each came from: 1400 and
  // "alice" are looked for in the request head, 3 and 700 in the report body.
  void StartTest() {
    SpeedTestParam param;
    param.sdkAppId = 1400;
    param.userId = "alice";
    param.userSig = "sig";
    param.terminalType = 3;
    param.sdkVersion = 700;
    test->Start(param);
  }
  // The report (second request) as JSON.
  JsonValue Report() {
    // EXPECT rather than ASSERT, since a fatal gtest assertion cannot be used in a function that
    // returns a value. On a timeout the caller gets an empty JsonValue, and its own checks fail
    // instead of an index running past the end.
    EXPECT_TRUE(server.WaitForRequests(2, 20s));
    const auto requests = server.Requests();
    if (requests.size() < 2) return JsonValue();
    return JsonValue::Parse(requests[1].body);
  }
  JsonValue RunAndReport() {
    StartTest();
    return Report();
  }

  test::ScopedTestHome home;
  test::FakeHttpsServer server;
  std::shared_ptr<IOLooper> looper;
  // The speed test holds its listener only weakly, so this reference is what keeps the callbacks
  // arriving.
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  // Shares its name with the namespace of the test helpers. That is legal because lookup of a name
  // before :: ignores variables, so test::FakeClock and test->Start() can both be used inside the
  // fixture.
  std::shared_ptr<QumoSpeedTestImpl> test;
};

// The offsets follow from the key's length. The key starts at 44 after its two length bytes, so a
// 3-byte key ends at 46, the access id takes 47 to 50, PacketNum 51 and 52, and the filler length
// 55 to 58. The filler is 100 - 3 - 57 = 40 bytes, 59 to 98, which leaves the end marker at 99. A
// different key length moves everything after the key.
TEST(SpeedTestWire, ProbeLayoutWithFiller) {
  const ZoCopyOnWriteBuffer probe = QumoSpeedTestImpl::BuildProbe(7, 0x0102030405060708ull, "abc", 2, 10, 100);
  ASSERT_EQ(probe.size(), 100u);
  const uint8_t* p = probe.cdata();
  EXPECT_EQ(p[0], 0x02);
  EXPECT_EQ((p[1] << 8) | p[2], 100);
  EXPECT_EQ(p[6], 7);
  EXPECT_EQ((p[7] << 8) | p[8], 725);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(p[16], 8);
  EXPECT_EQ((p[42] << 8) | p[43], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 44), 3), "abc");
  EXPECT_EQ(p[50], 2);                    // access id
  EXPECT_EQ((p[51] << 8) | p[52], 10);    // PacketNum
  EXPECT_EQ((p[55] << 24) | (p[56] << 16) | (p[57] << 8) | p[58], 100 - 3 - 57);  // filler length
  EXPECT_EQ(p[99], 0x03);
  // Too short a PacketLen is raised to fit the key and the fixed fields.
  const ZoCopyOnWriteBuffer raised = QumoSpeedTestImpl::BuildProbe(1, 0, "abcdef", 1, 1, 10);
  // 57 fixed bytes plus the 6-byte key make 63, with no room for filler, so the end marker is the
  // last byte at index 62.
  EXPECT_EQ(raised.size(), 63u);
  EXPECT_EQ(raised.cdata()[62], 0x03);
}

TEST(SpeedTestWire, RepliesTooShortOrWithOversizeKeysAreDropped) {
  const std::string ok = test::FakeSpeedTestAccessPoint::Reply(728, 3, "newkey", 2, 9, 3000);
  QumoSpeedTestImpl::Reply r;
  ASSERT_TRUE(QumoSpeedTestImpl::ParseReply(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), &r));
  EXPECT_EQ(r.command, 728);
  EXPECT_EQ(r.sequence, 3u);
  EXPECT_EQ(r.key, "newkey");
  EXPECT_EQ(r.accessId, 2u);
  EXPECT_EQ(r.count, 9);
  EXPECT_EQ(r.extraWaitMs, 3000u);
  // Cuts the same valid reply at several depths, from inside its first bytes to well past the
  // start of the key, so that more than one of the length checks has to refuse it.
  for (size_t cut : {size_t{2}, size_t{41}, size_t{44}, size_t{50}, size_t{55}}) {
    EXPECT_FALSE(QumoSpeedTestImpl::ParseReply(reinterpret_cast<const uint8_t*>(ok.data()), cut, &r)) << cut;
  }
  // One byte over kMaxKeyLength is refused, while the 1024-byte key below is accepted, which pins
  // the limit as inclusive.
  const std::string big = test::FakeSpeedTestAccessPoint::Reply(726, 1, std::string(1025, 'k'), 1, 1, 0);
  EXPECT_FALSE(QumoSpeedTestImpl::ParseReply(reinterpret_cast<const uint8_t*>(big.data()), big.size(), &r));
  const std::string edge = test::FakeSpeedTestAccessPoint::Reply(726, 1, std::string(1024, 'k'), 1, 1, 0);
  EXPECT_TRUE(QumoSpeedTestImpl::ParseReply(reinterpret_cast<const uint8_t*>(edge.data()), edge.size(), &r));
}

TEST(SpeedTestWire, ListReplyNumbersOutOfRangeAreRefusedWithALogLine) {
  QumoSpeedTestImpl::TestPlan plan;
  // 70000 fits an unsigned 64-bit field but not the probe's 16-bit PacketNum, so it is lowered to
  // 65535. The cases below cannot be stored at all and make the whole reply fail.
  ASSERT_TRUE(QumoSpeedTestImpl::ParseTestResponse(AccessList({{"127.0.0.1", 9000}}, 70000, 5, 400, 120), &plan));
  EXPECT_EQ(plan.tinyId, 81985529216486895u);
  EXPECT_EQ(plan.packetNum, 0xFFFFu);  // clamped, not refused
  EXPECT_EQ(plan.timeoutMs, 400u);
  ASSERT_EQ(plan.points.size(), 1u);
  EXPECT_EQ(plan.points[0].port, 9000);

  // Each field in turn given a number no unsigned 64-bit field holds.
  const std::string good = AccessList({{"127.0.0.1", 9000}});
  struct Case {
    std::string from, to, log;
  };
  // Each row replaces one piece of a good reply and names the log line expected. 2^64 is the
  // smallest value past the range, so it tests the boundary itself. The quoted "120" is refused as
  // the wrong type, and the oversized Cmd is reported as out of range rather than as an unexpected
  // command.
  const Case cases[] = {
      {"81985529216486895", "1e300", "TinyId out of range"},
      {"81985529216486895", "1.8446744073709552e19", "TinyId out of range"},  // 2^64
      {"81985529216486895", "-5", "TinyId out of range"},
      {"\"PacketNum\":10", "\"PacketNum\":-1e30", "PacketNum out of range"},
      {"\"Interval\":5", "\"Interval\":1e20", "Interval out of range"},
      {"\"Timeout\":400", "\"Timeout\":3.5e19", "Timeout out of range"},
      {"\"PacketLen\":120", "\"PacketLen\":\"120\"", "PacketLen is not a number"},
      {"\"Cmd\":1004", "\"Cmd\":1e40", "Cmd out of range"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, since three rows expect the same TinyId message and an earlier
    // one must not satisfy a later row.
    test::LogCapture log;
    std::string body = good;
    const size_t at = body.find(c.from);
    // Guards the replace below, which would throw if the searched text were absent.
    ASSERT_NE(at, std::string::npos) << c.from;
    body.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(QumoSpeedTestImpl::ParseTestResponse(body, &plan)) << body;
    EXPECT_TRUE(log.Contains("[QumoSpeedTest] " + c.log)) << body;
  }

  // A port past 65535 leaves its access point out; the others keep their ids.
  test::LogCapture log;
  std::string two = AccessList({{"127.0.0.1", 1}, {"127.0.0.1", 2}});
  // The comma in the nine-character pattern ties the match to the complete number 1. The bad entry
  // still counts towards total and still uses up id 1, so the surviving point keeps id 2.
  two.replace(two.find("\"Port\":1,"), 9, "\"Port\":65536,");
  ASSERT_TRUE(QumoSpeedTestImpl::ParseTestResponse(two, &plan));
  EXPECT_TRUE(log.Contains("[QumoSpeedTest] Port out of range"));
  // The plan is the one filled by the first parse above, so these checks also require that nothing
  // from it remains.
  EXPECT_EQ(plan.total, 2u);
  ASSERT_EQ(plan.points.size(), 1u);
  EXPECT_EQ(plan.points[0].id, 2u);
  EXPECT_EQ(plan.points[0].port, 2);
}

TEST(SpeedTestWire, DestinationFamilyFollowsTheText) {
  const sockaddr_storage v6 = QumoSpeedTestImpl::MakeDestination("::1", 8000);
  EXPECT_EQ(v6.ss_family, AF_INET6);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6&>(v6).sin6_port), 8000);
  const sockaddr_storage v4 = QumoSpeedTestImpl::MakeDestination("127.0.0.1", 8001);
  EXPECT_EQ(v4.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(v4).sin_port), 8001);
  EXPECT_EQ(QumoSpeedTestImpl::MakeDestination("not-an-address", 1).ss_family, 0);
}

// Rates are in ten-thousandths. Two of ten probes unacknowledged gives 2000, and one of four
// downstream packets lost gives 2500. The listener receives the upstream loss as a fraction
// instead, 0.2.
TEST_F(SpeedTestTest, EightOfTenAcknowledgedGivesUpLoss2000) {
  test::SpeedTestScript script;
  script.unacked = {4, 9};
  script.down_total = 4;
  script.down_lost = {2};
  script.reply_key = "rotated";
  test::FakeSpeedTestAccessPoint point(script);
  ASSERT_TRUE(point.Open());
  ServeList(AccessList({{"127.0.0.1", point.port()}}));
  Make();
  const JsonValue report = RunAndReport();
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  const JsonValue request = JsonValue::Parse(requests[0].body);
  EXPECT_EQ(request["ReqHead"]["Cmd"].AsInt(), 1003);
  EXPECT_EQ(request["ReqHead"]["SdkAppId"].AsInt(), 1400);
  EXPECT_EQ(request["ReqHead"]["UserId"].AsString(), "alice");
  EXPECT_EQ(request["ReqBody"]["TerminalType"].AsInt(), 3);
  EXPECT_EQ(report["ReqHead"]["Cmd"].AsInt(), 1009);
  // Both numbers come from the process-wide request counter, so they are consecutive here but have
  // no fixed value: earlier tests in the same process have moved it on.
  EXPECT_EQ(report["ReqHead"]["SeqNo"].AsInt(), request["ReqHead"]["SeqNo"].AsInt() + 1);
  const JsonValue& list = report["ReqBody"]["AccessList"];
  ASSERT_EQ(list.ArraySize(), 1u);
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 2000);
  EXPECT_EQ(list.At(0)["DownLostRate"].AsInt(), 2500);
  // The first probe carries "key1" from the list, but the report carries the key from the point's
  // replies.
  EXPECT_EQ(list.At(0)["SpeedTestKey"].AsString(), "rotated");
  EXPECT_EQ(list.At(0)["Ip"].AsString(), "127.0.0.1");
  EXPECT_LT(list.At(0)["Rtt"].AsInt(), 400);  // timed acknowledgements only
  EXPECT_EQ(report["ReqBody"]["TerminalType"].AsInt(), 3);
  EXPECT_EQ(report["ReqBody"]["SdkVersion"].AsInt(), 700);

  const auto probes = point.Probes();
  ASSERT_EQ(probes.size(), 10u);
  EXPECT_EQ(probes[0].key, "key1");
  EXPECT_EQ(probes[0].tiny_id, 81985529216486895ull);
  EXPECT_EQ(probes[0].access_id, 1u);
  EXPECT_EQ(probes[0].size, 120u);
  // PacketLen 120 less the 4-byte key "key1" and the 57 fixed bytes leaves 59 bytes of filler.
  EXPECT_EQ(probes[0].filler, 120u - 4 - 57);
  EXPECT_TRUE(probes[0].end_marker);
  for (size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i].sequence, i + 1);

  std::lock_guard<std::mutex> lock(listener->mutex);
  ASSERT_EQ(listener->calls.size(), 1u);
  EXPECT_EQ(listener->calls[0].finished, 1u);
  EXPECT_EQ(listener->calls[0].total, 1u);
  EXPECT_FLOAT_EQ(listener->calls[0].result.upLoss, 0.2f);
}

// Three points with different behaviour share one run. The first leaves 2 of 40 probes
// unacknowledged, a loss of 500 by acknowledgements alone, but its summary says all 40 arrived, so
// 0 is reported. The second refuses. The third acknowledges each probe twice: 80 acknowledgements
// for 40 probes must still count as 40.
TEST_F(SpeedTestTest, SummaryOverridesAcknowledgementsAndDuplicatesCountOnce) {
  test::SpeedTestScript script;
  script.unacked = {2, 3};
  script.duplicate_acks = true;
  script.send_summary = true;
  script.summary_count = 40;
  script.down_total = 2;
  test::FakeSpeedTestAccessPoint first(script);
  test::SpeedTestScript refusing;
  refusing.refuse = true;
  test::FakeSpeedTestAccessPoint second(refusing);
  test::SpeedTestScript plain;
  plain.duplicate_acks = true;
  plain.down_total = 1;
  test::FakeSpeedTestAccessPoint third(plain);
  ASSERT_TRUE(first.Open() && second.Open() && third.Open());
  ServeList(AccessList({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}, {"127.0.0.1", third.port()}},
                       40));
  Make();
  const JsonValue report = RunAndReport();
  const JsonValue& list = report["ReqBody"]["AccessList"];
  // The refusing point is abandoned once its refusal is in, and left out.
  ASSERT_EQ(list.ArraySize(), 2u);
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 0);
  EXPECT_EQ(list.At(0)["DownLostRate"].AsInt(), 0);
  EXPECT_EQ(list.At(1)["UpLostRate"].AsInt(), 0);  // duplicates never push it below zero
  EXPECT_EQ(list.At(1)["SpeedTestKey"].AsString(), "key3");
  // Probes paced 5 ms apart may leave before the refusal is handled on a
  // loaded machine; the rest do not.
  EXPECT_GE(second.Probes().size(), 1u);
  EXPECT_LT(second.Probes().size(), 40u);
  std::lock_guard<std::mutex> lock(listener->mutex);
  ASSERT_EQ(listener->calls.size(), 2u);
  EXPECT_EQ(listener->calls[0].finished, 1u);
  // The refusing point gets no callback of its own but still counts as finished, so the number
  // jumps from 1 to 3 and the last call reaches the total.
  EXPECT_EQ(listener->calls[1].finished, 3u);
  EXPECT_EQ(listener->calls[1].total, 3u);
}

// Covers a body that is not JSON, a wrong command, and the right command with a non-zero error
// code. In each case a report is still posted, without an access list.
TEST_F(SpeedTestTest, BadRepliesGiveAReportWithOnlyTerminalTypeAndVersion) {
  for (const std::string& reply :
       {std::string("not json"), std::string(R"({"RspHead":{"Cmd":1005,"SeqNo":1,"ActionStatus":"","ErrorInfo":"","ErrorCode":0},"RspBody":{}})"),
        std::string(R"({"RspHead":{"Cmd":1004,"SeqNo":1,"ActionStatus":"","ErrorInfo":"x","ErrorCode":7},"RspBody":{"TinyId":1,"PacketNum":1,"Interval":1,"Timeout":1,"PacketLen":1,"AccessList":[]}})")}) {
    // Report() waits for two requests and reads the second, so each reply needs a server that
    // starts with no requests recorded. SetUp() has already started it, hence the stop first.
    server.Stop();
    ASSERT_TRUE(server.Start(home.root()));
    ServeList(reply);
    Make();
    const JsonValue report = RunAndReport();
    // Compares the serialized text, so an extra field would fail the check as well as a missing
    // one.
    EXPECT_EQ(report["ReqBody"].ToString(), R"({"SdkVersion":700,"TerminalType":3})") << reply;
    test.reset();
  }
}

TEST_F(SpeedTestTest, EmptyListAndSecondStartWhileRunning) {
  test::LogCapture log;
  server.Route("/", [](const test::FakeHttpsRequest& r) {
    test::FakeHttpsResponse out;
    out.body = AccessList({});
    // Holds back the list reply so that the first run is still in progress when Start() is called
    // again.
    if (JsonValue::Parse(r.body)["ReqHead"]["Cmd"].AsInt() == 1003) std::this_thread::sleep_for(200ms);
    return out;
  });
  Make();
  SpeedTestParam param;
  test->Start(param);
  test->Start(param);
  EXPECT_TRUE(log.Has(2, "[QumoSpeedTest] start ignore when is running"));
  ASSERT_TRUE(server.WaitForRequests(2, 20s));
  const JsonValue report = JsonValue::Parse(server.Requests()[1].body);
  // A valid reply with no points gives an empty array, unlike a rejected reply, whose report has
  // no AccessList at all.
  EXPECT_EQ(report["ReqBody"]["AccessList"].ToString(), "[]");
  EXPECT_TRUE(listener->calls.empty());
}

// The forged replies are valid in form, and half of them name the real access id 1, so only the
// sender's address gives those away. The other half use ids 78 to 82, which the list never gave
// out. If one were accepted, the loss would fall below 10000, the key would become "evil", or the
// round trip would be timed.
TEST_F(SpeedTestTest, RepliesFromAnotherAddressOrForUnknownPointsAreIgnored) {
  // An intruder acknowledges every probe of the point under test, and probes
  // of access ids never handed out, from an address of its own.
  test::UdpServerSocket intruder;
  ASSERT_TRUE(intruder.Open("127.0.0.1", 0, [](test::UdpServerSocket&, const std::string&, const sockaddr_storage&) {}));
  test::SpeedTestScript silent;
  silent.unacked = {1, 2, 3, 4, 5};
  test::FakeSpeedTestAccessPoint point(silent);
  ASSERT_TRUE(point.Open());
  // Five probes 40 ms apart and a 300 ms wait keep the run open for about half a second, long
  // enough for many rounds of forged replies.
  ServeList(AccessList({{"127.0.0.1", point.port()}}, 5, 40, 300));
  Make();
  std::atomic<bool> done{false};
  std::thread spoofer([&] {
    while (!done) {
      std::this_thread::sleep_for(5ms);
      sockaddr_storage client{};
      // There is no address to aim at until the point knows its client.
      if (!point.Client(&client)) continue;
      for (uint32_t seq = 1; seq <= 5; ++seq) {
        intruder.SendTo(test::FakeSpeedTestAccessPoint::Reply(726, seq, "evil", 1, 5, 0), client);
        intruder.SendTo(test::FakeSpeedTestAccessPoint::Reply(726, seq, "evil", 77 + seq, 5, 0), client);
      }
    }
  });
  const JsonValue report = RunAndReport();
  done = true;
  // Must be reached on every path, because destroying a std::thread that is still joinable ends
  // the process. The checks made before it are non-fatal, and the fatal ones come after.
  spoofer.join();
  const JsonValue& list = report["ReqBody"]["AccessList"];
  ASSERT_EQ(list.ArraySize(), 1u);
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 10000);
  EXPECT_EQ(list.At(0)["SpeedTestKey"].AsString(), "key1");
  EXPECT_EQ(list.At(0)["Rtt"].AsInt(), 300);  // nothing timed: the time-out
}

TEST_F(SpeedTestTest, ProbesAnIPv6AccessPointOverIPv6) {
  test::SpeedTestScript script;
  script.unacked = {2};  // so the downstream packets are awaited
  script.down_total = 2;
  test::FakeSpeedTestAccessPoint point(script);
  ASSERT_TRUE(point.Open("::1"));
  ServeList(AccessList({{"::1", point.port()}}, 3));
  Make();
  const JsonValue report = RunAndReport();
  const JsonValue& list = report["ReqBody"]["AccessList"];
  ASSERT_EQ(list.ArraySize(), 1u);
  EXPECT_EQ(list.At(0)["Ip"].AsString(), "::1");
  // One of three probes unacknowledged is 3333.3 ten-thousandths, reported as the whole number
  // 3333.
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 3333);
  EXPECT_EQ(list.At(0)["DownLostRate"].AsInt(), 0);
  EXPECT_EQ(point.Probes().size(), 3u);
  sockaddr_storage client{};
  ASSERT_TRUE(point.Client(&client));
  EXPECT_EQ(client.ss_family, AF_INET6);
}

// The same rig on the injected clock: the test moves time by hand, and
// nothing the speed test waits for passes while it stands still.
class SpeedTestClockTest : public SpeedTestTest {
 protected:
  void TearDown() override {
    // The worker reads the clock while a test runs: end it before the clock goes.
    if (test) {
      // With the clock standing still, a parked worker would never reach its deadline, so it is
      // told to stop. Waiting for the second request then gives the run time to post its report;
      // after a test that has already read its report, this returns at once.
      test->Stop();
      server.WaitForRequests(2, 20s);
    }
    SpeedTestTest::TearDown();
  }
  // Waits (in real time, bounded) until `done` holds. The bound is generous:
  // a machine busy with other suites can take seconds to run the worker.
  static bool Eventually(const std::function<bool()>& done) { return test::WaitUntil(done, 30s); }
  // Once the worker waits for a clock reading still ahead, it sends nothing
  // until the test moves the clock there.
  bool ParkedAhead() {
    // WaitingUntilMs() is -1 while the worker is busy, which fails the comparison. So does a wait
    // whose time has just been reached, such as a target of 100 with the clock at 100. Only a
    // newly set target passes, so a true result means the worker has dealt with the last advance.
    return Eventually([&] { return test->WaitingUntilMs() > clock.MonotonicMs(); });
  }
  // The channel has handled every reply the point sent so far.
  void SyncChannel() {
    // A fatal failure here leaves only this helper; the calling test carries on.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::SyncLooper(*looper));
  }

  // A member of the derived class, so it is destroyed before the base fixture's looper and speed
  // test. TearDown() therefore has to end whatever reads the clock beforehand.
  test::FakeClock clock;  // constructed before the fixture's looper reads the clock
};

TEST_F(SpeedTestClockTest, ResultsAreAwaitedUntilTheTimeoutOfTheInjectedClock) {
  test::LogCapture log;
  test::SpeedTestScript silent;
  silent.unacked = {1, 2};
  test::FakeSpeedTestAccessPoint point(silent);
  ASSERT_TRUE(point.Open());
  // Longer than the test waits for the report in real time.
  ServeList(AccessList({{"127.0.0.1", point.port()}}, 2, 0, 30000));
  Make();
  StartTest();
  // The log line shows that probing is over and the wait has begun. Advancing before it would
  // start the 30000 ms from a later reading.
  ASSERT_TRUE(Eventually([&] { return log.Has(2, "[QumoSpeedTest] wait 30000 ms for speed test result"); }));
  ASSERT_TRUE(Eventually([&] { return point.Probes().size() == 2; }));
  clock.AdvanceMs(29999);
  // At 29999 ms the worker must be waiting still, with the list request the only one received. One
  // more millisecond releases the report.
  ASSERT_TRUE(ParkedAhead());
  EXPECT_EQ(server.Requests().size(), 1u);
  clock.AdvanceMs(1);
  const JsonValue report = Report();
  const JsonValue& list = report["ReqBody"]["AccessList"];
  ASSERT_EQ(list.ArraySize(), 1u);
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 10000);
  EXPECT_EQ(list.At(0)["DownLostRate"].AsInt(), 10000);
  EXPECT_EQ(list.At(0)["Rtt"].AsInt(), 30000);  // nothing acknowledged: the timeout
}

TEST_F(SpeedTestClockTest, DownstreamExtraWaitHoldsTheResultPastTheTimeout) {
  test::LogCapture log;
  // Never complete (all acknowledged with nothing announced yet would be):
  // only the clock ends the wait.
  test::SpeedTestScript script;
  script.unacked = {2};
  script.down_total = 2;
  script.down_lost = {2};
  script.down_extra_wait_ms = 30000;  // longer than the test waits in real time
  test::FakeSpeedTestAccessPoint point(script);
  ASSERT_TRUE(point.Open());
  ServeList(AccessList({{"127.0.0.1", point.port()}}, 2, 0, 1000));
  Make();
  StartTest();
  // The wait it logs is 1000 ms, or already the extra wait when the point's
  // announcement came before the last probe had gone.
  ASSERT_TRUE(Eventually([&] { return log.CountPrefix(2, "[QumoSpeedTest] wait ") > 0; }));
  ASSERT_TRUE(Eventually([&] { return point.Answered() == 2; }));
  // The deadline counts from the clock reading at which the 728 is handled. If the clock moved
  // first, it would fall after 30000 and the last step below would not reach it.
  SyncChannel();  // the 728 arrived at the start time: wait until start + 30000
  clock.AdvanceMs(1000);
  ASSERT_TRUE(ParkedAhead());
  EXPECT_EQ(server.Requests().size(), 1u);
  clock.AdvanceMs(28999);
  ASSERT_TRUE(ParkedAhead());
  EXPECT_EQ(server.Requests().size(), 1u);
  clock.AdvanceMs(1);
  const JsonValue report = Report();
  const JsonValue& list = report["ReqBody"]["AccessList"];
  ASSERT_EQ(list.ArraySize(), 1u);
  // One of two probes unacknowledged and one of two downstream packets lost: 5000 each way.
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 5000);
  EXPECT_EQ(list.At(0)["DownLostRate"].AsInt(), 5000);
  EXPECT_EQ(list.At(0)["Rtt"].AsInt(), 0);  // acknowledged while the clock stood still
}

TEST_F(SpeedTestClockTest, ProbesArePacedByTheInjectedClock) {
  test::LogCapture log;
  test::FakeSpeedTestAccessPoint point;
  ASSERT_TRUE(point.Open());
  ServeList(AccessList({{"127.0.0.1", point.port()}}, 3, 100, 1000));
  Make();
  StartTest();
  ASSERT_TRUE(Eventually([&] { return log.Contains("[QumoSpeedTest] start upload packects(3) to 127.0.0.1:"); }));
  // A probe goes out once Interval has passed: not while the clock stands still.
  ASSERT_TRUE(ParkedAhead());
  EXPECT_TRUE(point.Probes().empty());
  clock.AdvanceMs(99);
  ASSERT_TRUE(ParkedAhead());
  EXPECT_TRUE(point.Probes().empty());
  // Each further step of Interval lets one more out; after each but the last
  // the worker waits for the next.
  for (int step = 0; step < 30 && point.Probes().size() < 3; ++step) {
    const size_t before = point.Probes().size();
    clock.AdvanceMs(step == 0 ? 1 : 100);
    ASSERT_TRUE(Eventually([&] { return point.Probes().size() > before; }));
    // After the third probe the worker has no further send to wait for and may finish, so parking
    // is expected only between probes.
    if (point.Probes().size() < 3) {
      ASSERT_TRUE(ParkedAhead());
    }
    EXPECT_EQ(point.Probes().size(), before + 1);
  }
  ASSERT_EQ(point.Probes().size(), 3u);
  // Every probe acknowledged and no downstream announced: done without waiting.
  const JsonValue report = Report();
  const JsonValue& list = report["ReqBody"]["AccessList"];
  ASSERT_EQ(list.ArraySize(), 1u);
  EXPECT_EQ(list.At(0)["UpLostRate"].AsInt(), 0);
}

TEST_F(SpeedTestClockTest, AProbeCarriesTheKeyOfTheLatestReply) {
  test::LogCapture log;
  test::SpeedTestScript script;
  script.reply_key = "rotated";
  test::FakeSpeedTestAccessPoint point(script);
  ASSERT_TRUE(point.Open());
  ServeList(AccessList({{"127.0.0.1", point.port()}}, 2, 100, 1000));
  Make();
  StartTest();
  ASSERT_TRUE(Eventually([&] { return log.Contains("[QumoSpeedTest] start upload packects(2) to 127.0.0.1:"); }));
  ASSERT_TRUE(ParkedAhead());
  clock.AdvanceMs(100);
  ASSERT_TRUE(Eventually([&] { return point.Answered() == 1; }));
  SyncChannel();  // the reply with the new key is handled before the next probe may go
  // The worker is now waiting for its second send time, and the new key is already stored, so the
  // next advance releases a probe that has to carry it.
  ASSERT_TRUE(ParkedAhead());
  ASSERT_EQ(point.Probes().size(), 1u);
  clock.AdvanceMs(100);
  ASSERT_TRUE(Eventually([&] { return point.Probes().size() == 2; }));
  const auto probes = point.Probes();
  EXPECT_EQ(probes[0].key, "key1");
  EXPECT_EQ(probes[1].key, "rotated");
}

}  // namespace
}  // namespace zomirel
