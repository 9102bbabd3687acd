// The encoded report body inside the envelope, with the kind of body it is.
#pragma once

#include <cstdint>

#include "basic/utils/ZoCopyOnWriteBuffer.h"
#include "basic/utils/zog_pb.h"

namespace zomirel::report {

struct QualityReportBody {
  static constexpr uint32_t kReqBody = 1001;
  static constexpr uint32_t kQualityTestResultReqBody = 1002;

  uint32_t body_type = 0;
  ZoCopyOnWriteBuffer body_data;

  // Both fields always, the data possibly empty.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
