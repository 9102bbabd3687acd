// Reception figures of one remote stream. stream_type 1 is audio, any other
// value video; both halves are encoded as far as they are set, but the text
// form shows only the half of the stream's kind.
#pragma once

#include <cstdint>
#include <string>

#include "basic/module/report/ReportField.h"
#include "basic/module/report/UserInfo.h"

namespace zomirel::report {

class quality_statistics {
 public:
  quality_statistics() = default;
  // Back to the state of a new message.
  int Clear() {
    *this = quality_statistics();
    return 0;
  }

  ZOC_REPORT_MESSAGE(report::UserInfo, user_info)
  ZOC_REPORT_FIELD(uint32_t, video_avg_fps)
  ZOC_REPORT_FIELD(uint32_t, video_width)
  ZOC_REPORT_FIELD(uint32_t, video_height)
  ZOC_REPORT_FIELD(uint32_t, video_avg_bitrate)
  ZOC_REPORT_FIELD(uint32_t, video_block_time)
  ZOC_REPORT_FIELD(uint32_t, video_play_time)
  ZOC_REPORT_FIELD(uint32_t, audio_quality)
  ZOC_REPORT_FIELD(uint32_t, audio_block_time)
  ZOC_REPORT_FIELD(uint32_t, audio_play_time)
  ZOC_REPORT_FIELD(uint32_t, audio_play_db)
  ZOC_REPORT_FIELD(uint32_t, video_quality)
  ZOC_REPORT_FIELD(uint32_t, video_cache_time)
  ZOC_REPORT_FIELD(uint32_t, audio_cache_time)
  ZOC_REPORT_FIELD(uint32_t, net_down_loss)
  ZOC_REPORT_FIELD(uint32_t, stream_type)
  ZOC_REPORT_FIELD(uint32_t, video_decoder_type)
  ZOC_REPORT_FIELD(uint32_t, recv_pkg_from_start)
  ZOC_REPORT_FIELD(uint32_t, combine_frame_from_recv)
  ZOC_REPORT_FIELD(uint32_t, decode_frame_from_combine)
  ZOC_REPORT_FIELD(uint32_t, render_gap)
  ZOC_REPORT_FIELD(uint32_t, video_block_count)
  ZOC_REPORT_FIELD(uint32_t, audio_block_count)
  ZOC_REPORT_FIELD(uint32_t, audio_avg_bitrate)
  ZOC_REPORT_FIELD(uint32_t, video_hw_decode_succeed)
  ZOC_REPORT_FIELD(uint32_t, video_black_screen_strict)
  ZOC_REPORT_FIELD(uint32_t, video_black_screen_subjective)
  ZOC_REPORT_FIELD(uint32_t, audio_silent_strict)
  ZOC_REPORT_FIELD(uint32_t, audio_avg_recv_bitrate)
  ZOC_REPORT_FIELD(uint32_t, audio_is_inbandfec_decode)
  ZOC_REPORT_FIELD(uint32_t, audio_inbandfec_recover_rate)
  ZOC_REPORT_FIELD(uint32_t, audio_small_block_count)
  ZOC_REPORT_FIELD(uint32_t, audio_medium_block_count)
  ZOC_REPORT_FIELD(uint32_t, audio_big_block_count)
  ZOC_REPORT_FIELD(uint32_t, audio_small_block_time)
  ZOC_REPORT_FIELD(uint32_t, audio_medium_block_time)
  ZOC_REPORT_FIELD(uint32_t, audio_big_block_time)
  ZOC_REPORT_FIELD(uint32_t, video_feeling_block_time)
  ZOC_REPORT_FIELD(uint32_t, audio_avg_play_energy)

  std::string ToString() const;
  // False when `out` is full; what was written stays.
  bool Encode(PbBuffer* out) const;
};

}  // namespace zomirel::report
