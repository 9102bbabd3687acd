// Rates the picture quality of one video stream from its encoded frames
// alone: each frame's slice QP, the stream's size and kind give a score from
// 5 (poor) to 50 (excellent); every period of more than 2000 ms the average
// goes to the status store (13016 for the local stream, 17019 for a remote
// one) and, for a remote stream, the mean of all averages to key point
// 40011. The size is read from the status store (4003 local, 5003 remote,
// (width << 16) | height), lazily and again at every report.
//
// Not thread-safe: the owner serialises InputFrame and Report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "basic/jitterbuffer/H264ParamParser.h"
#include "basic/module/ZoCStatusModule.h"

namespace zomirel {

class ZoCKeyPointReportModule;

class ZoCVideoQualityEstimator {
 public:
  static constexpr int32_t kLocalSizeKey = 4003;
  static constexpr int32_t kRemoteSizeKey = 5003;
  static constexpr int32_t kLocalScoreKey = 13016;
  static constexpr int32_t kRemoteScoreKey = 17019;
  static constexpr int32_t kRemoteQualityKeyPoint = 40011;
  static constexpr uint64_t kReportPeriodMs = 2000;
  static constexpr uint32_t kSubStreamKind = 7;

  ZoCVideoQualityEstimator();
  ~ZoCVideoQualityEstimator();
  ZoCVideoQualityEstimator(const ZoCVideoQualityEstimator&) = delete;
  ZoCVideoQualityEstimator& operator=(const ZoCVideoQualityEstimator&) = delete;

  // Once, when the stream is set up. Stream type 7 rates a screen stream.
  void SetUserInfo(const std::string& user_id, int32_t stream_type, bool is_local);
  // Where key point 40011 goes; the process-wide collector unless set.
  void SetKeyPointModule(ZoCKeyPointReportModule* module);

  // `data` is one Annex-B access unit. The frame's score; 0 while the size
  // is unknown (the frame is then not counted).
  uint32_t InputFrame(uint64_t time_ms, uint32_t frame_type, const uint8_t* data, uint64_t length);
  // True when a period ended (also when it collected nothing).
  bool Report(uint64_t now_ms);

  static uint32_t VideoQualityScore(uint32_t frame_type, uint64_t length, uint32_t width,
                                    uint32_t height, uint32_t stream_kind, int32_t qp);
  static uint32_t VideoQualityAverage(const std::vector<uint32_t>& scores, uint32_t stream_kind);

 private:
  void RefreshSize();
  ZoCKeyPointReportModule* key_points();

  uint32_t stream_kind_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int32_t last_qp_ = 0;
  uint32_t last_score_ = 0;
  uint64_t last_frame_time_ = 0;
  bool has_frame_ = false;
  H264ParamParser parser_;
  std::vector<uint32_t> scores_;
  uint64_t last_report_time_ = 0;
  bool has_report_time_ = false;
  std::string user_id_;
  bool is_local_ = false;
  int32_t stream_type_ = 0;
  uint64_t score_sum_ = 0;
  uint32_t report_count_ = 0;
  ZoCStatusModule status_;
  ZoCKeyPointReportModule* key_points_ = nullptr;
};

}  // namespace zomirel
