/*
 * Writes the local capture and encoding figures as numbered fields or as one line of text. Both
 * methods are const and only read the members, so either may be called first or repeatedly. The
 * class has no Decode: the figures go out and are not read back here.
 */
#include "basic/module/report/local_statistics.h"

namespace zomirel::report {

bool local_statistics::Encode(PbBuffer* out) const {
  // The main stream takes numbers 4 to 7 and the sub stream 8 to 11 in the same order, so a sub
  // figure's number is its main counterpart's plus 4: bitrate is 5 and 9.
  return EncodeField(out, 1, echo_time_) &&
         EncodeField(out, 2, volume_type_) &&
         EncodeField(out, 3, audio_capture_db_) &&
         EncodeField(out, 4, big_avg_capture_fps_) &&
         EncodeField(out, 5, big_avg_bitrate_) &&
         EncodeField(out, 6, big_encoder_type_) &&
         EncodeField(out, 7, big_encoder_res_) &&
         EncodeField(out, 8, sub_avg_capture_fps_) &&
         EncodeField(out, 9, sub_avg_bitrate_) &&
         EncodeField(out, 10, sub_encoder_type_) &&
         EncodeField(out, 11, sub_encoder_res_) &&
         EncodeField(out, 12, video_hw_encode_succeed_) &&
         EncodeField(out, 13, audio_silent_strict_) &&
         EncodeField(out, 14, audio_avg_capture_energy_);
}

// Labels are typed by hand and follow the field numbers, so a new field needs an entry here as
// well as in Encode.
std::string local_statistics::ToString() const {
  std::string out = "local_statistics:(";
  AppendField(&out, " echo_time:", echo_time_);
  AppendField(&out, " volume_type:", volume_type_);
  AppendField(&out, " audio_capture_db:", audio_capture_db_);
  AppendField(&out, " big_avg_capture_fps:", big_avg_capture_fps_);
  AppendField(&out, " big_avg_bitrate:", big_avg_bitrate_);
  AppendField(&out, " big_encoder_type:", big_encoder_type_);
  AppendField(&out, " big_encoder_res:", big_encoder_res_);
  AppendField(&out, " sub_avg_capture_fps:", sub_avg_capture_fps_);
  AppendField(&out, " sub_avg_bitrate:", sub_avg_bitrate_);
  AppendField(&out, " sub_encoder_type:", sub_encoder_type_);
  AppendField(&out, " sub_encoder_res:", sub_encoder_res_);
  AppendField(&out, " video_hw_encode_succeed:", video_hw_encode_succeed_);
  AppendField(&out, " audio_silent_strict:", audio_silent_strict_);
  AppendField(&out, " audio_avg_capture_energy:", audio_avg_capture_energy_);
  out += ")";
  return out;
}

}  // namespace zomirel::report
