/*
 * Writes a remote user's first video time points as bytes or text, with the user nested under
 * number 1.
 */
#include "basic/module/report/path_recv_video.h"

namespace zomirel::report {

bool path_recv_video::Encode(PbBuffer* out) const {
  // Room entry has the last number here, 6, although path_recv_audio puts it second, so the two
  // layouts are not interchangeable despite their similar fields.
  return EncodeMessageField(out, 1, user_info_) &&
         EncodeField(out, 2, recv_first_udt_) &&
         EncodeField(out, 3, combine_first_frame_) &&
         EncodeField(out, 4, decode_first_frame_) &&
         EncodeField(out, 5, render_first_frame_) &&
         EncodeField(out, 6, start_enter_time_);
}

std::string path_recv_video::ToString() const {
  std::string out = "path_recv_video:(";
  AppendMessageField(&out, " user_info:", user_info_);
  AppendField(&out, " recv_first_udt:", recv_first_udt_);
  AppendField(&out, " combine_first_frame:", combine_first_frame_);
  AppendField(&out, " decode_first_frame:", decode_first_frame_);
  AppendField(&out, " render_first_frame:", render_first_frame_);
  AppendField(&out, " start_enter_time:", start_enter_time_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
