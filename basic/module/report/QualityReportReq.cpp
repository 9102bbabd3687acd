#include "basic/module/report/QualityReportReq.h"

#include "basic/module/report/ReportField.h"

namespace zomirel::report {

// Field 5 is not used by the service.
bool QualityReportReq::Encode(PbBuffer* out) const {
  return PbEncoder_WriteUInt64Field(out, 1, sdk_appid) &&
         PbEncoder_WriteUInt64Field(out, 2, tinyid) &&
         PbEncoder_WriteUInt64Field(out, 3, timestamp) &&
         PbEncoder_WriteUInt64Field(out, 4, seq) && EncodeMessage(out, 6, body);
}

}  // namespace zomirel::report
