// The envelope every quality report travels in. Every field is always
// written; there are no presence flags and no text form.
#pragma once

#include <cstdint>

#include "basic/module/report/QualityReportBody.h"
#include "basic/utils/zog_pb.h"

namespace zomirel::report {

struct QualityReportReq {
  uint32_t sdk_appid = 0;
  uint64_t tinyid = 0;
  uint32_t timestamp = 0;  // low 32 bits of the body's timestamp in ms
  uint32_t seq = 0;
  QualityReportBody body;

  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
