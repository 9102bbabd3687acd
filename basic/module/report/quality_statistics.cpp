/*
 * Writes the reception figures of one remote stream as bytes or text. Encode ignores the stream's
 * kind and offers every field to the encoder, while ToString uses stream_type to pick the video or
 * the audio figures. The text can therefore show less than the bytes carry: with stream_type 1 and
 * a video_width of 640, the width is encoded but not printed. A new figure needs an entry in
 * Encode and one in the matching half of ToString.
 */
#include "basic/module/report/quality_statistics.h"

namespace zomirel::report {
namespace {

// stream_type of an audio stream.
constexpr uint32_t kAudioStream = 1;

}  // namespace

bool quality_statistics::Encode(PbBuffer* out) const {
  // The numbers have gaps: 12 is followed by 15, and 17 by 20. A reader of the message tells
  // fields apart by number, so closing the gaps would make it take one figure for another.
  return EncodeMessageField(out, 1, user_info_) &&
         EncodeField(out, 2, video_avg_fps_) &&
         EncodeField(out, 3, video_width_) &&
         EncodeField(out, 4, video_height_) &&
         EncodeField(out, 5, video_avg_bitrate_) &&
         EncodeField(out, 6, video_block_time_) &&
         EncodeField(out, 7, video_play_time_) &&
         EncodeField(out, 8, audio_quality_) &&
         EncodeField(out, 9, audio_block_time_) &&
         EncodeField(out, 10, audio_play_time_) &&
         EncodeField(out, 11, audio_play_db_) &&
         EncodeField(out, 12, video_quality_) &&
         EncodeField(out, 15, video_cache_time_) &&
         EncodeField(out, 16, audio_cache_time_) &&
         EncodeField(out, 17, net_down_loss_) &&
         EncodeField(out, 20, stream_type_) &&
         EncodeField(out, 21, video_decoder_type_) &&
         EncodeField(out, 22, recv_pkg_from_start_) &&
         EncodeField(out, 23, combine_frame_from_recv_) &&
         EncodeField(out, 24, decode_frame_from_combine_) &&
         EncodeField(out, 25, render_gap_) &&
         EncodeField(out, 26, video_block_count_) &&
         EncodeField(out, 27, audio_block_count_) &&
         EncodeField(out, 28, audio_avg_bitrate_) &&
         EncodeField(out, 29, video_hw_decode_succeed_) &&
         EncodeField(out, 30, video_black_screen_strict_) &&
         EncodeField(out, 31, video_black_screen_subjective_) &&
         EncodeField(out, 32, audio_silent_strict_) &&
         EncodeField(out, 33, audio_avg_recv_bitrate_) &&
         EncodeField(out, 34, audio_is_inbandfec_decode_) &&
         EncodeField(out, 35, audio_inbandfec_recover_rate_) &&
         EncodeField(out, 36, audio_small_block_count_) &&
         EncodeField(out, 37, audio_medium_block_count_) &&
         EncodeField(out, 38, audio_big_block_count_) &&
         EncodeField(out, 39, audio_small_block_time_) &&
         EncodeField(out, 40, audio_medium_block_time_) &&
         EncodeField(out, 41, audio_big_block_time_) &&
         EncodeField(out, 42, video_feeling_block_time_) &&
         EncodeField(out, 43, audio_avg_play_energy_);
}

std::string quality_statistics::ToString() const {
  std::string out = "quality_statistics:(";
  AppendMessageField(&out, " user_info:", user_info_);
  // Loss and stream_type apply to both kinds, so they are printed ahead of the branch, out of
  // number order.
  AppendField(&out, " net_down_loss:", net_down_loss_);
  AppendField(&out, " stream_type:", stream_type_);
  // Presence is tested first because an unset stream_type says nothing about the kind, and its
  // stored value must not choose a half. A set value of 2 gives the video figures, 1 the audio
  // ones, and an unset field neither.
  if (stream_type_.present && stream_type_.value != kAudioStream) {
    AppendField(&out, " video_avg_fps:", video_avg_fps_);
    AppendField(&out, " video_width:", video_width_);
    AppendField(&out, " video_height:", video_height_);
    AppendField(&out, " video_avg_bitrate:", video_avg_bitrate_);
    AppendField(&out, " video_block_time:", video_block_time_);
    AppendField(&out, " video_play_time:", video_play_time_);
    // Within each half the figures keep the order of their numbers, so video_quality, number 12,
    // comes after video_play_time, number 7.
    AppendField(&out, " video_quality:", video_quality_);
    AppendField(&out, " video_cache_time:", video_cache_time_);
    AppendField(&out, " video_decoder_type:", video_decoder_type_);
    AppendField(&out, " recv_pkg_from_start:", recv_pkg_from_start_);
    AppendField(&out, " combine_frame_from_recv:", combine_frame_from_recv_);
    AppendField(&out, " decode_frame_from_combine:", decode_frame_from_combine_);
    AppendField(&out, " render_gap:", render_gap_);
    AppendField(&out, " video_block_count:", video_block_count_);
    AppendField(&out, " video_hw_decode_succeed:", video_hw_decode_succeed_);
    AppendField(&out, " video_black_screen_strict:", video_black_screen_strict_);
    AppendField(&out, " video_black_screen_subjective:", video_black_screen_subjective_);
    AppendField(&out, " video_feeling_block_time:", video_feeling_block_time_);
  } else if (stream_type_.present) {
    // Reached only when stream_type is set and equals kAudioStream, since the first condition
    // takes the other set values.
    AppendField(&out, " audio_quality:", audio_quality_);
    AppendField(&out, " audio_block_time:", audio_block_time_);
    AppendField(&out, " audio_play_time:", audio_play_time_);
    AppendField(&out, " audio_play_db:", audio_play_db_);
    AppendField(&out, " audio_cache_time:", audio_cache_time_);
    AppendField(&out, " audio_block_count:", audio_block_count_);
    AppendField(&out, " audio_avg_bitrate:", audio_avg_bitrate_);
    AppendField(&out, " audio_silent_strict:", audio_silent_strict_);
    AppendField(&out, " audio_avg_recv_bitrate:", audio_avg_recv_bitrate_);
    AppendField(&out, " audio_is_inbandfec_decode:", audio_is_inbandfec_decode_);
    AppendField(&out, " audio_inbandfec_recover_rate:", audio_inbandfec_recover_rate_);
    // The three block sizes are grouped by measure, counts under 36 to 38 and then times under 39
    // to 41, so a size's time is its count's number plus 3.
    AppendField(&out, " audio_small_block_count:", audio_small_block_count_);
    AppendField(&out, " audio_medium_block_count:", audio_medium_block_count_);
    AppendField(&out, " audio_big_block_count:", audio_big_block_count_);
    AppendField(&out, " audio_small_block_time:", audio_small_block_time_);
    AppendField(&out, " audio_medium_block_time:", audio_medium_block_time_);
    AppendField(&out, " audio_big_block_time:", audio_big_block_time_);
    AppendField(&out, " audio_avg_play_energy:", audio_avg_play_energy_);
  }
  // Closed outside the branch, so the text also ends properly when stream_type is unset and
  // neither half was added.
  out += ")";
  return out;
}

}  // namespace zomirel::report
