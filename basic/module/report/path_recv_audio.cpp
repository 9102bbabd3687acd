/*
 * Writes a remote user's first audio time points as bytes or text, with the user nested under
 * number 1.
 */
#include "basic/module/report/path_recv_audio.h"

namespace zomirel::report {

bool path_recv_audio::Encode(PbBuffer* out) const {
  // The user goes first, so if it does not fit, no time point is written.
  return EncodeMessageField(out, 1, user_info_) &&
         EncodeField(out, 2, start_enter_room_) &&
         EncodeField(out, 3, recv_first_udt_) &&
         EncodeField(out, 4, play_first_frame_time_);
}

std::string path_recv_audio::ToString() const {
  std::string out = "path_recv_audio:(";
  AppendMessageField(&out, " user_info:", user_info_);
  AppendField(&out, " start_enter_room:", start_enter_room_);
  AppendField(&out, " recv_first_udt:", recv_first_udt_);
  AppendField(&out, " play_first_frame_time:", play_first_frame_time_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
