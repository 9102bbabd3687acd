// A video jitter buffer for tests of the down stream: keeps every frame it
// is given with its arrival time on the engine's clock, and the high marks
// of the cache it is told; plays nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basic/utils/zog_time_util.h"
#include "qumo/src/DownStream/ZoIVideoJitterBuffer.h"

namespace zomirel::test {

class RecordingVideoJitterBuffer : public ZoIVideoJitterBuffer {
 public:
  struct ReceivedFrame {
    ZoSVideoFrame frame;
    int64_t arrival_ms = 0;
  };

  bool Start(const std::string&, uint32_t, std::weak_ptr<ZoVideoFrameListener>) override {
    return true;
  }
  void Stop() override {}
  bool PushFrame(const ZoSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({frame, static_cast<int64_t>(zof_gettickcount())});
    return true;
  }
  void GetLastFrameInfo(uint32_t* gop, uint64_t* index, uint64_t* first_seq) override {
    *gop = 0;
    *index = 0;
    *first_seq = 0;
  }
  void SetHWCacheFrameCount(uint32_t high, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    high_marks_.push_back(high);
  }
  void SetCacheTime(float) override {}
  void SetAheadMs(uint32_t) override {}
  void SetEncodedDataListener(std::weak_ptr<ZoEncodedDataListener>, const std::string&) override {}
  void SetAVSyncPlayAudioSource(const std::string&) override {}
  void SetExtraDelayFrames(uint32_t) override {}
  Figures GetFigures() override { return Figures(); }
  uint32_t GetCacheDurationMs() override { return 0; }
  uint32_t GetCachedFrameCount() override { return 0; }
  uint32_t GetOutOfOrderCount() override { return 0; }

  std::vector<ReceivedFrame> Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<ZoSVideoFrame> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ZoSVideoFrame> frames;
    frames.reserve(received_.size());
    for (const ReceivedFrame& r : received_) frames.push_back(r.frame);
    return frames;
  }
  std::vector<uint32_t> HighMarks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return high_marks_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReceivedFrame> received_;
  std::vector<uint32_t> high_marks_;
};

}  // namespace zomirel::test
