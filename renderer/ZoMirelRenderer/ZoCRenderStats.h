// How smoothly one video stream is drawn: rendered frames, the gaps between
// them, stalls over 200, 500 and 1000 ms, stall time above a threshold and
// the rendered frame rate, published as status values under the stream's id
// (second key: the stream type) and, for remote members, as remote-quality
// values of the key-point report.
//
// The render view calls notifyRender and isTooFrequentToRender on its GL
// queue; the owning modules reset periods and change settings from their own
// queues. One lock keeps those apart, so a reset never lands in the middle of
// a frame's update. Reports are driven by frames: without frames nothing is
// reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "basic/module/ZoCModule.h"

namespace zomirel {

class ZoCKeyPointReportModule;

// The text of a 64-bit member id that was never set: no member to report for.
inline constexpr char kZoUnsetTinyIdText[] = "18446744073709551615";

class ZoCRenderStats : public ZoCModule, public std::enable_shared_from_this<ZoCRenderStats> {
 public:
  // A timer driven by calls: runs its block when more than its interval has
  // passed since the last run (the first call only arms it).
  using ReportTimer = std::function<void()>;
  using ReportBlock = std::function<void(uint64_t now, uint64_t elapsed)>;

  static constexpr int64_t kInitialFps = 31;
  static constexpr int64_t kDefaultBlockThresholdMs = 800;
  static constexpr uint64_t kBlockReportIntervalMs = 2000;
  static constexpr uint64_t kFpsReportIntervalMs = 950;

  // Status keys (second key: the stream type).
  static constexpr int kStatusFirstFrameTick = 6001;  // written by the render view
  static constexpr int kStatusFps = 6002;
  static constexpr int kStatusBlock500Count = 6003;
  static constexpr int kStatusBlock1000Count = 6004;
  static constexpr int kStatusMaxBlockDuration = 6005;
  static constexpr int kStatusBlockDuration = 6006;
  static constexpr int kStatusBlock200Count = 6009;
  static constexpr int kStatusRenderTime = 6012;
  static constexpr int kStatusFeelingBlockCount = 17015;
  static constexpr int kStatusFeelingBlockDuration = 17016;
  // Remote-quality types.
  static constexpr int32_t kQualityFps = 40001;
  static constexpr int32_t kQualityBlockTime = 40005;
  static constexpr int32_t kQualityPeriod = 40006;
  static constexpr int32_t kQualityFeelingBlockTime = 40065;

  static std::shared_ptr<ZoCRenderStats> Create();
  // Writes the zeros of a stream that stopped drawing.
  ~ZoCRenderStats() override;

  // One counted frame; `block` runs (without the lock) when the gap since
  // the last frame exceeds the threshold.
  void notifyRender(const std::function<void()>& block);
  bool isTooFrequentToRender();
  void updateRenderFps();
  void resetPeriodStatistics();
  void resetPeriodFeelingStatistics();
  void enableReport(bool enable);
  void updateMaxBlockDuration(uint64_t duration_ms);
  ReportTimer createBlockReporter();
  ReportTimer createFpsReporter();
  static ReportTimer createReportTimer(uint64_t interval_ms, ReportBlock block);
  // Nothing for an empty id or the text of an unset 64-bit id.
  void reportRemoteEvent(int32_t type, uint32_t value);

  bool isEnableRenderReport();
  int64_t streamType();
  void setStreamType(int64_t stream_type);
  int64_t blockThreshold();
  void setBlockThreshold(int64_t threshold_ms);
  uint64_t lastBlockTime();
  int64_t frameCount();
  uint64_t renderStartTime();
  uint64_t lastRenderTime();
  uint64_t lastFeelingRenderTime();
  int64_t fps();
  uint64_t maxBlockDuration();
  int64_t block200MsCount();
  int64_t block500MsCount();
  int64_t block1000MsCount();
  uint64_t blockThresholdDuration();
  int64_t feelingBlockThresholdCount();
  uint64_t feelingBlockThresholdDuration();
  uint64_t blockDuration();

  // Where remote-quality values go (default: the process's key-point module).
  void SetKeyPointModule(ZoCKeyPointReportModule* module);

 private:
  ZoCRenderStats() = default;
  uint16_t Key2() const { return static_cast<uint16_t>(stream_type_ & 0xFFFF); }
  void ReportRemoteLocked(int32_t type, uint32_t value);

  std::recursive_mutex mutex_;
  ZoCKeyPointReportModule* key_points_ = nullptr;
  bool enable_report_ = true;
  int64_t stream_type_ = 0;
  int64_t block_threshold_ = kDefaultBlockThresholdMs;
  uint64_t last_block_time_ = 0;
  int64_t frame_count_ = 0;
  uint64_t render_start_time_ = 0;
  uint64_t last_render_time_ = 0;
  uint64_t last_feeling_render_time_ = 0;
  int64_t fps_ = kInitialFps;
  uint64_t max_block_duration_ = 0;
  int64_t block200_count_ = 0;
  int64_t block500_count_ = 0;
  int64_t block1000_count_ = 0;
  uint64_t block_threshold_duration_ = 0;
  int64_t feeling_block_threshold_count_ = 0;
  uint64_t feeling_block_threshold_duration_ = 0;
  uint64_t block_duration_ = 0;
  ReportTimer block_report_;
  ReportTimer fps_report_;
};

}  // namespace zomirel
