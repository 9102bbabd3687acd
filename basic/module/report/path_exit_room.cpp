/*
 * Writes the time line of leaving a room as bytes or text, with the unsigned time points under
 * numbers 1 to 8 and the signed results under 9 to 12. Neither method changes the message or
 * compares its time points.
 */
#include "basic/module/report/path_exit_room.h"

namespace zomirel::report {

bool path_exit_room::Encode(PbBuffer* out) const {
  // The results do not follow the order of the steps: the exit command has the first start and end
  // pair, 2 and 3, but its result is number 11, behind those of audio and video, 9 and 10.
  return EncodeField(out, 1, start_time_) &&
         EncodeField(out, 2, exit_room_cmd_start_) &&
         EncodeField(out, 3, exit_room_cmd_end_) &&
         EncodeField(out, 4, uninit_audio_start_) &&
         EncodeField(out, 5, uninit_audio_end_) &&
         EncodeField(out, 6, uninit_video_start_) &&
         EncodeField(out, 7, uninit_video_end_) &&
         EncodeField(out, 8, end_time_) &&
         EncodeField(out, 9, uninit_audio_ret_) &&
         EncodeField(out, 10, uninit_video_ret_) &&
         EncodeField(out, 11, exit_room_cmd_ret_) &&
         EncodeField(out, 12, end_ret_);
}

std::string path_exit_room::ToString() const {
  std::string out = "path_exit_room:(";
  AppendField(&out, " start_time:", start_time_);
  AppendField(&out, " exit_room_cmd_start:", exit_room_cmd_start_);
  AppendField(&out, " exit_room_cmd_end:", exit_room_cmd_end_);
  AppendField(&out, " uninit_audio_start:", uninit_audio_start_);
  AppendField(&out, " uninit_audio_end:", uninit_audio_end_);
  AppendField(&out, " uninit_video_start:", uninit_video_start_);
  AppendField(&out, " uninit_video_end:", uninit_video_end_);
  AppendField(&out, " end_time:", end_time_);
  AppendField(&out, " uninit_audio_ret:", uninit_audio_ret_);
  AppendField(&out, " uninit_video_ret:", uninit_video_ret_);
  AppendField(&out, " exit_room_cmd_ret:", exit_room_cmd_ret_);
  AppendField(&out, " end_ret:", end_ret_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
