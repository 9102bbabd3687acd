/*
 * Checks the envelope's wire form by encoding into a fixed buffer and comparing protoc's raw
 * decoding with the expected text, then checks that a buffer one byte too small is refused.
 */
#include "basic/module/report/QualityReportReq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ProtocDecode.h"

namespace zomirel::report {
namespace quality_report_req_test {

using Bytes = std::vector<uint8_t>;
using test::ProtocDecodeRaw;

TEST(QualityReportReqTest, EveryFieldIsAlwaysWritten) {
  struct Case {
    const char* name;
    QualityReportReq envelope;
    std::string raw;
  };
  // Unset numbers and empty data must still appear, as zeros and a zero-length field 2.
  QualityReportReq empty_body;
  empty_body.body.body_type = QualityReportBody::kReqBody;

  QualityReportReq full;
  full.sdk_appid = 1400;
  // 2^33 - 1, or 8589934591, which would not survive a 32-bit field.
  full.tinyid = 0x1FFFFFFFFull;
  full.timestamp = 0xFFFFFFFFu;
  full.seq = 3;
  full.body.body_type = QualityReportBody::kQualityTestResultReqBody;
  const Bytes inner = {0x08, 0x05};  // an encoded body: field 1 = 5
  full.body.body_data = ZoCopyOnWriteBuffer(inner.data(), inner.size());

  const Case cases[] = {
      {"empty body", empty_body, "1: 0\n2: 0\n3: 0\n4: 0\n6 {\n  1: 1001\n  2: \"\"\n}\n"},
      {"full", full,
       "1: 1400\n2: 8589934591\n3: 4294967295\n4: 3\n6 {\n  1: 1002\n  2 {\n    1: 5\n  }\n}\n"},
  };
  for (const Case& c : cases) {
    Bytes storage(256);
    PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
    ASSERT_TRUE(c.envelope.Encode(&out)) << c.name;
    // Drops the unused tail, which would otherwise reach the decoder as extra zero bytes.
    storage.resize(out.position);
    EXPECT_EQ(ProtocDecodeRaw(storage), c.raw) << c.name;
  }

  // The envelope does not fit one byte short of its size.
  Bytes storage(256);
  PbBuffer out{storage.data(), static_cast<uint32_t>(storage.size()), 0};
  ASSERT_TRUE(full.Encode(&out));
  // The first run's position is the exact encoded size, so one less must fail.
  PbBuffer tight{storage.data(), out.position - 1, 0};
  EXPECT_FALSE(full.Encode(&tight));
}

}  // namespace
}  // namespace zomirel::report
