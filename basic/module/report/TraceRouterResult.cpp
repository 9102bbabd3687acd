/*
 * Writes one trace as bytes or text, with the destination under number 1 and the ping result
 * nested as a message under 2.
 */
#include "basic/module/report/TraceRouterResult.h"

namespace zomirel::report {

bool TraceRouterResult::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, trace_dest_) &&
         EncodeMessageField(out, 2, trace_info_);
}

std::string TraceRouterResult::ToString() const {
  std::string out = "TraceRouterResult:(";
  AppendField(&out, " trace_dest:", trace_dest_);
  AppendMessageField(&out, " trace_info:", trace_info_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
