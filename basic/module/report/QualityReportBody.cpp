/*
 * Writes the body type and its bytes as fields 1 and 2.
 */
#include "basic/module/report/QualityReportBody.h"

#include <limits>

namespace zomirel::report {

bool QualityReportBody::Encode(PbBuffer* out) const {
  // The cast below would silently cut a larger size.
  if (body_data.size() > std::numeric_limits<uint32_t>::max()) return false;
  return PbEncoder_WriteUInt64Field(out, 1, body_type) &&
         PbEncoder_WriteBytesField(out, 2, body_data.cdata(),
                                   static_cast<uint32_t>(body_data.size()));
}

}  // namespace zomirel::report
