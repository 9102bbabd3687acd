/*
 * Writes the time line of a room entry as bytes or text. Numbers 1 to 14 are the unsigned 64-bit
 * time points and 15 to 20 the signed results, an order that ToString follows too. Both methods
 * pass on the stored values and check neither their order nor whether a start has its end.
 */
#include "basic/module/report/path_enter_room.h"

namespace zomirel::report {

bool path_enter_room::Encode(PbBuffer* out) const {
  // The && chain stops at the first field that fails. If number 9 does not fit, 10 to 20 are not
  // tried, and 1 to 8 stay in the buffer, so a false return leaves an incomplete message.
  return EncodeField(out, 1, start_time_) &&
         EncodeField(out, 2, init_audio_start_) &&
         EncodeField(out, 3, init_audio_end_) &&
         EncodeField(out, 4, init_camera_start_) &&
         EncodeField(out, 5, init_camera_end_) &&
         EncodeField(out, 6, token_cmd_start_) &&
         EncodeField(out, 7, token_cmd_end_) &&
         EncodeField(out, 8, acc_ip_cmd_start_) &&
         EncodeField(out, 9, acc_ip_cmd_end_) &&
         EncodeField(out, 10, enter_room_cmd_start_) &&
         EncodeField(out, 11, enter_room_cmd_end_) &&
         EncodeField(out, 12, send_first_video_) &&
         EncodeField(out, 13, recv_userlist_) &&
         EncodeField(out, 14, end_time_) &&
         EncodeField(out, 15, audio_ret_) &&
         EncodeField(out, 16, camera_ret_) &&
         EncodeField(out, 17, token_cmd_ret_) &&
         EncodeField(out, 18, acc_ip_cmd_ret_) &&
         EncodeField(out, 19, enter_room_cmd_ret_) &&
         EncodeField(out, 20, end_ret_);
}

std::string path_enter_room::ToString() const {
  std::string out = "path_enter_room:(";
  AppendField(&out, " start_time:", start_time_);
  // No duration is worked out: a start of 1000 and an end of 1250 are shown as those two values,
  // not as 250 ms.
  AppendField(&out, " init_audio_start:", init_audio_start_);
  AppendField(&out, " init_audio_end:", init_audio_end_);
  AppendField(&out, " init_camera_start:", init_camera_start_);
  AppendField(&out, " init_camera_end:", init_camera_end_);
  AppendField(&out, " token_cmd_start:", token_cmd_start_);
  AppendField(&out, " token_cmd_end:", token_cmd_end_);
  AppendField(&out, " acc_ip_cmd_start:", acc_ip_cmd_start_);
  AppendField(&out, " acc_ip_cmd_end:", acc_ip_cmd_end_);
  AppendField(&out, " enter_room_cmd_start:", enter_room_cmd_start_);
  AppendField(&out, " enter_room_cmd_end:", enter_room_cmd_end_);
  AppendField(&out, " send_first_video:", send_first_video_);
  AppendField(&out, " recv_userlist:", recv_userlist_);
  AppendField(&out, " end_time:", end_time_);
  AppendField(&out, " audio_ret:", audio_ret_);
  AppendField(&out, " camera_ret:", camera_ret_);
  AppendField(&out, " token_cmd_ret:", token_cmd_ret_);
  AppendField(&out, " acc_ip_cmd_ret:", acc_ip_cmd_ret_);
  AppendField(&out, " enter_room_cmd_ret:", enter_room_cmd_ret_);
  AppendField(&out, " end_ret:", end_ret_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
