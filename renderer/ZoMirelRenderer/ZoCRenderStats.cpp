/*
 * Turns the times of rendered frames into gap counters, stall sums and a frame rate. A frame
 * enters through notifyRender, which updates the counters and then calls two timers; one that is
 * due publishes its period's values and starts the next period. Values go out two ways:
 * setStatusValue, and ReportRemoteLocked for the key-point module. The timers are closures that
 * hold their own start time, so a reset replaces them. The mutex is recursive because locked
 * methods call each other.
 */
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"

#include <string>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

// Works in two steps because the reporters take weak_from_this(), which is empty until a
// shared_ptr owns the object. Made in the constructor, they would find no object on each run and
// report nothing.
std::shared_ptr<ZoCRenderStats> ZoCRenderStats::Create() {
  std::shared_ptr<ZoCRenderStats> stats(new ZoCRenderStats());
  stats->key_points_ = ZoCKeyPointReportModule::getInstance();
  stats->block_report_ = stats->createBlockReporter();
  stats->fps_report_ = stats->createFpsReporter();
  return stats;
}

// The reporters' weak pointers have expired by now, so no timer can write a value after these
// zeros. They go under the current id and stream type.
ZoCRenderStats::~ZoCRenderStats() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const uint16_t key2 = Key2();
  setStatusValue(int64_t{0}, kStatusBlock500Count, key2);
  setStatusValue(int64_t{0}, kStatusMaxBlockDuration, key2);
  setStatusValue(int64_t{0}, kStatusBlock1000Count, key2);
  setStatusValue(int64_t{0}, kStatusBlockDuration, key2);
  setStatusValue(int64_t{0}, kStatusRenderTime, key2);
  setStatusValue(0.0, kStatusFps, key2);
  ReportRemoteLocked(kQualityFps, 0);
}

// The pointer is not owned and the destructor still reports through it, so the module must outlive
// the statistics. Null turns off the remote reports but not the status values.
void ZoCRenderStats::SetKeyPointModule(ZoCKeyPointReportModule* module) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  key_points_ = module;
}

void ZoCRenderStats::notifyRender(const std::function<void()>& block) {
  bool stalled = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!enable_report_) return;
    const uint64_t now = zof_gettickcount();
    ++frame_count_;
    if (render_start_time_ == 0) render_start_time_ = now;
    const uint64_t gap_feeling = now - last_feeling_render_time_;
    const uint64_t gap = now - last_render_time_;
    const uint16_t key2 = Key2();
    const long count = static_cast<long>(frame_count_);
    if (last_render_time_ != 0) {
      last_block_time_ = gap;
      // The limits are strict and nested: a gap of 501 counts over 200 and over 500, one of 500
      // only over 200. The period resets leave these counts alone.
      if (gap > 200) {
        ++block200_count_;
        setStatusValue(block200_count_, kStatusBlock200Count, key2);
        ZOC_LOGE("render frame count:%ld block time:%lu > 200", count, static_cast<unsigned long>(gap));
        if (gap > 500) {
          ++block500_count_;
          setStatusValue(block500_count_, kStatusBlock500Count, key2);
          updateMaxBlockDuration(gap);
          ZOC_LOGE("render frame count:%ld block time:%lu > 500", count, static_cast<unsigned long>(gap));
          if (gap > 1000) {
            ++block1000_count_;
            setStatusValue(block1000_count_, kStatusBlock1000Count, key2);
            ZOC_LOGE("render frame count:%ld block time:%lu > 1000", count, static_cast<unsigned long>(gap));
          }
        }
      }
      // Independent of the fixed limits: with a threshold of 100, a gap of 150 is a stall. A
      // negative threshold becomes a huge unsigned number, so nothing stalls.
      if (gap > static_cast<uint64_t>(block_threshold_)) {
        stalled = true;
        block_threshold_duration_ += gap;
        block_duration_ += gap;
        setStatusValue(block_duration_, kStatusBlockDuration, key2);
        ZOC_LOGE("render frame count:%ld block time:%lu > %ld", count, static_cast<unsigned long>(gap),
                 static_cast<long>(block_threshold_));
      }
    }
    // Has its own start time because resetPeriodFeelingStatistics clears only that one: the next
    // frame then has no feeling gap but still a plain one.
    if (last_feeling_render_time_ != 0 && gap_feeling > static_cast<uint64_t>(block_threshold_)) {
      ++feeling_block_threshold_count_;
      feeling_block_threshold_duration_ += gap_feeling;
    }
    last_render_time_ = now;
    last_feeling_render_time_ = last_render_time_;
    // Called after the sums are updated, so a report that falls due on this frame includes its
    // stall.
    if (block_report_) block_report_();
    if (fps_report_) fps_report_();
  }
  // Outside the lock: the block reaches the view's delegate.
  if (stalled && block) block();
}

// fps_ starts at 31, so the 16 ms limit holds until a measurement gives less. The period resets
// keep fps_, so a stream measured at 30 stays unlimited after them.
bool ZoCRenderStats::isTooFrequentToRender() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fps_ < kInitialFps) return false;
  return zof_gettickcount() - last_render_time_ < 16;
}

// Runs the timer without a frame. Once it is armed and more than 950 ms have passed, a call with
// no new frames measures 0.
void ZoCRenderStats::updateRenderFps() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fps_report_) fps_report_();
}

void ZoCRenderStats::resetPeriodStatistics() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  resetPeriodFeelingStatistics();
  last_render_time_ = 0;
  block_threshold_duration_ = 0;
  ReportRemoteLocked(kQualityBlockTime, 0);
}

void ZoCRenderStats::resetPeriodFeelingStatistics() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  last_feeling_render_time_ = 0;
  feeling_block_threshold_count_ = 0;
  feeling_block_threshold_duration_ = 0;
  // A new timer is unarmed, so the next period starts at the next call and not at the reset.
  block_report_ = createBlockReporter();
  ReportRemoteLocked(kQualityFeelingBlockTime, 0);
  ReportRemoteLocked(kQualityPeriod, 0);
  fps_report_ = createFpsReporter();
  setStatusValue(0.0, kStatusFps, Key2());
  ReportRemoteLocked(kQualityFps, 0);
}

void ZoCRenderStats::enableReport(bool enable) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  enable_report_ = enable;
}

void ZoCRenderStats::updateMaxBlockDuration(uint64_t duration_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (duration_ms <= max_block_duration_) return;
  max_block_duration_ = duration_ms;
  setStatusValue(max_block_duration_, kStatusMaxBlockDuration, Key2());
}

// With an interval of 950 and calls at ticks 1000, 1950 and 1951, the first arms, the second does
// nothing and the third runs the block with 951. The start time sits behind a shared_ptr so that
// copies of the timer share it; it has no lock of its own.
ZoCRenderStats::ReportTimer ZoCRenderStats::createReportTimer(uint64_t interval_ms, ReportBlock block) {
  auto last = std::make_shared<uint64_t>(0);
  return [interval_ms, block = std::move(block), last] {
    const uint64_t now = zof_gettickcount();
    if (*last == 0) {
      *last = now;
      return;
    }
    const uint64_t elapsed = now - *last;
    // The start time stays, so elapsed grows over the calls. It is above zero when the block runs,
    // which the frame-rate division relies on.
    if (elapsed <= interval_ms) return;
    if (block) block(now, elapsed);
    *last = now;
  };
}

// The reporters run under the statistics' lock (from notifyRender or
// updateRenderFps), which is recursive for them.
ZoCRenderStats::ReportTimer ZoCRenderStats::createBlockReporter() {
  // The closure is stored in the object itself; a strong pointer would form a cycle and the
  // destructor would never run.
  std::weak_ptr<ZoCRenderStats> weak = weak_from_this();
  return createReportTimer(kBlockReportIntervalMs, [weak](uint64_t now, uint64_t elapsed) {
    std::shared_ptr<ZoCRenderStats> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    const uint16_t key2 = self->Key2();
    self->setStatusValue(self->feeling_block_threshold_count_, kStatusFeelingBlockCount, key2);
    self->setStatusValue(self->feeling_block_threshold_duration_, kStatusFeelingBlockDuration, key2);
    self->setStatusValue(now - self->render_start_time_, kStatusRenderTime, key2);
    self->ReportRemoteLocked(kQualityBlockTime, static_cast<uint32_t>(self->block_threshold_duration_));
    self->ReportRemoteLocked(kQualityFeelingBlockTime, static_cast<uint32_t>(self->feeling_block_threshold_duration_));
    self->ReportRemoteLocked(kQualityPeriod, static_cast<uint32_t>(elapsed));
    self->block_threshold_duration_ = 0;
    self->feeling_block_threshold_count_ = 0;
    self->feeling_block_threshold_duration_ = 0;
  });
}

ZoCRenderStats::ReportTimer ZoCRenderStats::createFpsReporter() {
  std::weak_ptr<ZoCRenderStats> weak = weak_from_this();
  auto base = std::make_shared<int64_t>(frame_count_);
  return createReportTimer(kFpsReportIntervalMs, [weak, base](uint64_t, uint64_t elapsed) {
    std::shared_ptr<ZoCRenderStats> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    // Multiplied first, since 30 / 973 alone would give 0 in integers; 30 frames in 973 ms make
    // 30000 / 973 = 30, rounded down.
    const int64_t fps = static_cast<int64_t>((self->frame_count_ - *base) * 1000 / static_cast<int64_t>(elapsed));
    self->setStatusValue(static_cast<double>(fps), kStatusFps, self->Key2());
    self->ReportRemoteLocked(kQualityFps, static_cast<uint32_t>(fps));
    *base = self->frame_count_;
    self->fps_ = fps;
  });
}

void ZoCRenderStats::reportRemoteEvent(int32_t type, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ReportRemoteLocked(type, value);
}

// The caller holds mutex_, which guards key_points_ and stream_type_.
void ZoCRenderStats::ReportRemoteLocked(int32_t type, uint32_t value) {
  const std::string id = getID();
  if (id.empty() || id == kZoUnsetTinyIdText || key_points_ == nullptr) return;
  key_points_->setRemoteQuality(id, type, value, static_cast<uint32_t>(stream_type_));
}

// Each getter locks for one field only, so two calls in a row may straddle a frame and not match.
#define ZOC_RENDER_STATS_GETTER(type, name, field)         \
  type ZoCRenderStats::name() {                            \
    std::lock_guard<std::recursive_mutex> lock(mutex_);    \
    return field;                                          \
  }
ZOC_RENDER_STATS_GETTER(bool, isEnableRenderReport, enable_report_)
ZOC_RENDER_STATS_GETTER(int64_t, streamType, stream_type_)
ZOC_RENDER_STATS_GETTER(int64_t, blockThreshold, block_threshold_)
ZOC_RENDER_STATS_GETTER(uint64_t, lastBlockTime, last_block_time_)
ZOC_RENDER_STATS_GETTER(int64_t, frameCount, frame_count_)
ZOC_RENDER_STATS_GETTER(uint64_t, renderStartTime, render_start_time_)
ZOC_RENDER_STATS_GETTER(uint64_t, lastRenderTime, last_render_time_)
ZOC_RENDER_STATS_GETTER(uint64_t, lastFeelingRenderTime, last_feeling_render_time_)
ZOC_RENDER_STATS_GETTER(int64_t, fps, fps_)
ZOC_RENDER_STATS_GETTER(uint64_t, maxBlockDuration, max_block_duration_)
ZOC_RENDER_STATS_GETTER(int64_t, block200MsCount, block200_count_)
ZOC_RENDER_STATS_GETTER(int64_t, block500MsCount, block500_count_)
ZOC_RENDER_STATS_GETTER(int64_t, block1000MsCount, block1000_count_)
ZOC_RENDER_STATS_GETTER(uint64_t, blockThresholdDuration, block_threshold_duration_)
ZOC_RENDER_STATS_GETTER(int64_t, feelingBlockThresholdCount, feeling_block_threshold_count_)
ZOC_RENDER_STATS_GETTER(uint64_t, feelingBlockThresholdDuration, feeling_block_threshold_duration_)
ZOC_RENDER_STATS_GETTER(uint64_t, blockDuration, block_duration_)
#undef ZOC_RENDER_STATS_GETTER

void ZoCRenderStats::setStreamType(int64_t stream_type) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stream_type_ = stream_type;
}

void ZoCRenderStats::setBlockThreshold(int64_t threshold_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  block_threshold_ = threshold_ms;
}

}  // namespace zomirel
