/*
 * Writes one ping measurement as fields 1 to 3 in number order, stopping at the first that does
 * not fit, and prints it with absent values as NULL.
 */
#include "basic/module/report/PingResult.h"

namespace zomirel::report {

bool PingResult::Encode(PbBuffer* out) const {
  return EncodeField(out, 1, ping_dest_) &&
         EncodeField(out, 2, avg_rtt_) &&
         EncodeField(out, 3, loss_);
}

std::string PingResult::ToString() const {
  std::string out = "PingResult:(";
  AppendField(&out, " ping dest:", ping_dest_);
  AppendField(&out, " avg rtt:", avg_rtt_);
  AppendField(&out, " max rtt:", max_rtt_);
  AppendField(&out, " loss:", loss_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
