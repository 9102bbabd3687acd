/*
 * Turns encoded frame sizes into one record per window: frames gather as samples, and the frame
 * that closes a window turns them into a record and clears them. A changed target discards the
 * open window, so a record never mixes frames from before and after the change.
 */
#include "videoencoder/ZoBitrateStatistics.h"

#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel {

namespace {
constexpr uint64_t kStatisticsWindowMs = 1000;
}  // namespace

void ZoBitrateStatistics::inputFrame(uint32_t frameType, uint32_t bytes, uint32_t cpuRate) {
  const uint64_t now = zof_gettickcount();
  samples_.push_back({now, frameType, bytes});
  if (windowStart_ == 0) windowStart_ = now;
  if (now - windowStart_ < kStatisticsWindowMs || samples_.size() < 2) return;

  const uint64_t first = samples_.front().tick;
  const uint64_t last = samples_.back().tick;
  if (first == last) {
    ZOC_LOGE("statistic span = 0! error");
    return;
  }
  // Bytes times 8 bits times 1000 ms, so dividing by a span in ms gives bits per second. Ten
  // frames whose ticks are 900 ms apart get a span of 900 * 10 / 9 = 1000.
  const uint64_t n = samples_.size();
  uint64_t bits = 0;
  for (const Sample& sample : samples_) bits += static_cast<uint64_t>(sample.bytes) * 8000;
  // The n frames stand for n intervals, not the n - 1 between their ticks.
  const uint64_t span = (last - first) * n / (n - 1);
  Record record;
  record.tick = now;
  record.targetBitrate = targetBitrate_;
  record.realBitrate = static_cast<uint32_t>((bits / span) >> 10);
  record.targetFps = targetFps_;
  record.realFps = static_cast<uint32_t>(n);
  record.cpuRate = cpuRate;
  samples_.clear();
  records_.push_back(record);
  if (records_.size() >= flushCount_) write();
  windowStart_ = now;
}

void ZoBitrateStatistics::write() {
  if (logEnable_) {
    for (const Record& r : records_) {
      ZOC_LOGI("it->targetBitrate[%d] it->targetFps [%d] it->realBitrate[%d] it->realFps[%d] it->cpuRate[%d]\n",
               static_cast<int>(r.targetBitrate), static_cast<int>(r.targetFps), static_cast<int>(r.realBitrate),
               static_cast<int>(r.realFps), static_cast<int>(r.cpuRate));
    }
  }
  // Cleared with logging off too, or the records would pile up.
  records_.clear();
}

void ZoBitrateStatistics::setTargetBitrate(uint32_t kbps) {
  targetBitrate_ = kbps;
  restartWindow();
}

void ZoBitrateStatistics::setTargetFps(uint32_t fps) {
  targetFps_ = fps;
  restartWindow();
}

void ZoBitrateStatistics::restartWindow() {
  windowStart_ = zof_gettickcount();
  samples_.clear();
}

}  // namespace zomirel
