// Measures what the software encoder really puts out, per window of about one
// second: the bitrate (kbit/s of 1024 bits) and the number of frames, set
// beside the targets. Records collect and go to the log in batches of the
// flush count, and only when logging is on; nothing is written to a file.
//
// Not thread-safe: the codec feeds and drives it under its encoder lock.
// Ticks are the engine's monotonic milliseconds.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel {

class ZoBitrateStatistics {
 public:
  struct Sample {
    uint64_t tick = 0;
    uint32_t frameType = 0;
    uint32_t bytes = 0;
  };
  struct Record {
    uint64_t tick = 0;
    uint32_t targetBitrate = 0;
    uint32_t realBitrate = 0;  // kbit/s, 1024 bits per kbit
    uint32_t targetFps = 0;
    uint32_t realFps = 0;  // frames in the window
    uint32_t cpuRate = 0;
  };

  static constexpr uint32_t kDefaultFlushCount = 10;

  ZoBitrateStatistics() = default;
  // Drops what is not yet written.
  virtual ~ZoBitrateStatistics() = default;
  ZoBitrateStatistics(const ZoBitrateStatistics&) = delete;
  ZoBitrateStatistics& operator=(const ZoBitrateStatistics&) = delete;

  // One encoded frame. A window closes at the first frame 1000 ms or more
  // after it opened, once it holds two frames with different ticks.
  void inputFrame(uint32_t frameType, uint32_t bytes, uint32_t cpuRate);
  // Logs the records (when logging is on) and empties them.
  void write();
  // A new target opens a new window.
  void setTargetBitrate(uint32_t kbps);
  void setTargetFps(uint32_t fps);
  void setLogEnable(bool enable) { logEnable_ = enable; }
  // 0 writes every record as it is made.
  void setFlushCount(uint32_t count) { flushCount_ = count; }

  const std::vector<Record>& records() const { return records_; }
  size_t pendingSamples() const { return samples_.size(); }

 private:
  void restartWindow();

  uint32_t targetBitrate_ = 0;
  uint32_t targetFps_ = 0;
  uint64_t windowStart_ = 0;  // 0: no window yet
  std::vector<Sample> samples_;
  std::vector<Record> records_;
  bool logEnable_ = false;
  uint32_t flushCount_ = kDefaultFlushCount;
};

}  // namespace zomirel
