/*
 * Checks both outcomes of whole-report encoding with a ReqBody: one too large for the capacity is
 * refused and logged, and one that fits yields the same bytes as the message's own Encode.
 */
#include "basic/module/report/ReportEncode.h"

#include <gtest/gtest.h>

#include <string>

#include "basic/module/report/ReqBody.h"
#include "tests/support/LogCapture.h"

namespace zomirel::report {
namespace report_encode_test {

TEST(ReportEncodeTest, AReportThatDoesNotFitIsRefusedNotCut) {
  test::LogCapture log;
  ReqBody body;
  body.set_seq(1);
  // These 2000 bytes alone exceed the 1024-byte capacity below.
  body.set_room_id(std::string(2000, 'r'));
  // Old content shows that a refusal empties the result rather than leaving it untouched.
  ZoCopyOnWriteBuffer out(reinterpret_cast<const uint8_t*>("stale"), 5);
  EXPECT_FALSE(EncodeWhole(body, 1024, "ReqBody", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.Has(4, "ReqBody does not fit in 1024 bytes; not sent"));
}

TEST(ReportEncodeTest, AReportThatFitsIsEncodedWhole) {
  ReqBody body;
  body.set_seq(1);
  body.set_room_id("room");
  uint8_t direct[64];
  PbBuffer buffer{direct, sizeof(direct), 0};
  ASSERT_TRUE(body.Encode(&buffer));

  ZoCopyOnWriteBuffer out;
  ASSERT_TRUE(EncodeWhole(body, 1024, "ReqBody", &out));
  ASSERT_EQ(out.size(), buffer.position);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.cdata()), out.size()),
            std::string(reinterpret_cast<const char*>(direct), buffer.position));
}

}  // namespace
}  // namespace zomirel::report
