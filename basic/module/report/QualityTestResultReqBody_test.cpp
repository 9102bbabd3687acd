/*
 * Builds result bodies through their setters and checks both outputs, the text and the wire bytes
 * as protoc prints them. One case leaves the body unset; the other sets each of the body's fields,
 * with two pings and a trace that carries a nested ping.
 */
#include "basic/module/report/QualityTestResultReqBody.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ProtocDecode.h"

namespace zomirel::report {
namespace quality_test_result_req_body_test {

using Bytes = std::vector<uint8_t>;
using test::ProtocDecodeRaw;

// On a failed encoding the test goes on with the partial bytes, since EXPECT does not return.
Bytes Encoded(const QualityTestResultReqBody& body) {
  Bytes storage(2048);
  PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  EXPECT_TRUE(body.Encode(&out));
  storage.resize(out.position);
  return storage;
}

PingResult Ping(const std::string& dest, uint32_t avg, uint32_t max, uint32_t loss) {
  PingResult ping;
  ping.set_ping_dest(dest);
  ping.set_avg_rtt(avg);
  ping.set_max_rtt(max);
  ping.set_loss(loss);
  return ping;
}

TEST(QualityTestResultReqBodyTest, EmptyBody) {
  QualityTestResultReqBody body;
  EXPECT_EQ(body.ToString(),
            "QualityTestResultReqBody:( sdk_appid:NULL user_info:NULL timestamp:NULL seq:NULL"
            " ping_result:NULL trace_result:NULL)");
  // No field is present and both lists are empty, so nothing is written, not even tags.
  EXPECT_TRUE(Encoded(body).empty());
}

TEST(QualityTestResultReqBodyTest, ResultsGoOutInTheOrderAdded) {
  QualityTestResultReqBody body;
  body.set_sdk_appid(1400);
  UserInfo me;
  me.set_identifier("me");
  body.set_user_info(me);
  // Needs more than 32 bits, so a narrowed timestamp would show in the decoded text.
  body.set_timestamp(1700000000123ull);
  body.set_seq(2);
  // Loss 0 is set, so it is present and goes out as field 3 with value 0, unlike an unset loss.
  const PingResult first = Ping("g1.example", 30, 45, 0);
  const PingResult second = Ping("g2.example", 80, 120, 5);
  body.add_ping_result(first);
  body.add_ping_result(second);
  TraceRouterResult trace;
  trace.set_trace_dest("c.example");
  // The maximum of 2 is missing from the decoded hop, which shows only the average 1 and the loss
  // 3.
  trace.set_trace_info(Ping("hop", 1, 2, 3));
  body.add_trace_result(trace);

  // The copies keep max_rtt although it is never sent.
  EXPECT_EQ(body.ping_result().at(1).max_rtt(), 120u);
  EXPECT_EQ(body.ping_result().at(0).ToString(),
            "PingResult:( ping dest:g1.example avg rtt:30 max rtt:45 loss:0)");
  EXPECT_EQ(ProtocDecodeRaw(Encoded(body)),
            "1: 1400\n2 {\n  1: \"me\"\n}\n3: 1700000000123\n4: 2\n"
            "5 {\n  1: \"g1.example\"\n  2: 30\n  3: 0\n}\n"
            "5 {\n  1: \"g2.example\"\n  2: 80\n  3: 5\n}\n"
            "6 {\n  1: \"c.example\"\n  2 {\n    1: \"hop\"\n    2: 1\n    3: 3\n  }\n}\n");
  EXPECT_EQ(body.ToString(),
            "QualityTestResultReqBody:( sdk_appid:1400 user_info:" + me.ToString() +
                " timestamp:1700000000123 seq:2 ping_result:" + first.ToString() +
                " ping_result:" + second.ToString() + " trace_result:" + trace.ToString() + ")");
}

}  // namespace
}  // namespace zomirel::report
