// Fakes of what a video jitter buffer talks to: the decode sink the thread
// feeds and the down stream's frame listener. Each records what it got under
// its own lock, since the buffer calls them from its thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "basic/jitterbuffer/ZoIVideoDecodeSink.h"
#include "qumo/src/DownStream/ZoVideoFrameListener.h"

namespace zomirel::test {

class FakeDecodeSink : public ZoIVideoDecodeSink {
 public:
  void PushVideoFrame(const ZoSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    pushed.push_back(frame);
  }
  int GetCacheFrameCount() override {
    std::lock_guard<std::mutex> lock(mutex);
    return cached;
  }
  void SetHWCacheFrameCount(uint32_t high, uint32_t low) override {
    std::lock_guard<std::mutex> lock(mutex);
    thresholds.emplace_back(high, low);
  }
  std::vector<uint32_t> PushedPts() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> out;
    for (const auto& f : pushed) out.push_back(f.pts);
    return out;
  }

  std::mutex mutex;
  std::vector<ZoSVideoFrame> pushed;
  std::vector<std::pair<uint32_t, uint32_t>> thresholds;
  int cached = 0;
};

class FakeListener : public ZoVideoFrameListener {
 public:
  void OnNotifyFrameOut(const ZoSVideoFrame& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    out.push_back({frame.frameType, frame.pts});
  }
  void OnNotifyFrameDrop() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++drops;
  }
  void OnNotifyJitterReset() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++resets;
  }
  void GetRemoteAudioJitterInfo(const std::string& user_id, RemoteAudioJitterInfo* info) override {
    std::lock_guard<std::mutex> lock(mutex);
    asked.push_back(user_id);
    *info = audio;
  }
  void SetRemoteAudioDelayParam(const std::string& /*user_id*/, uint32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    delays.push_back(ms);
  }

  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> out;  // type, pts
  int resets = 0;
  int drops = 0;
  RemoteAudioJitterInfo audio;
  std::vector<std::string> asked;
  std::vector<uint32_t> delays;
};

}  // namespace zomirel::test
