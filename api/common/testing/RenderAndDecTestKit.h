// What the render-and-decode tests share: recorders for the module's
// delegates, a stand-in for the play manager, a silent audio device for the
// engine, and decoded-looking frames.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/ZoCRenderAndDec.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDevice.h"
#include "basic/module/ZoCEventRecorderListener.h"
#include "platform/video/PixelBuffer.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::api::testkit {

// Turns callbacks into lists and flags that a test can inspect afterwards. Delegate calls append
// to a list under that recorder's own mutex, so they may arrive on other threads while the test
// reads. The readers return copies or move the contents out, so no reference into a guarded list
// leaves the lock; RecordingPlay instead exposes its list and mutex directly. The silent device
// only remembers whether playout is on and whom to pull from, and the two free functions read
// event parameters and build input frames.
class KeyFrameAsks : public ZoIRenderAndDecDelegate {
 public:
  void onRequestKeyFrame(const std::string& memberId, int32_t streamType) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asks_.emplace_back(memberId, streamType);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asks_.size();
  }
  // With nothing recorded this gives an empty id and 0, which an ask with those very values would
  // also give, so check Count first.
  std::pair<std::string, int32_t> Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asks_.empty() ? std::pair<std::string, int32_t>{} : asks_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, int32_t>> asks_;
};

class Events : public ZoINotifyDelegate {
 public:
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(event, params);
  }
  // Swaps in an empty list under the lock, so an event is handed out once and a second call
  // returns only what came since.
  std::vector<std::pair<int32_t, ZoEventParams>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int32_t, ZoEventParams>> events_;
};

// Missing keys and values of another type come back as marker texts, so a failed comparison shows
// which of the two happened.
inline std::string Text(const ZoEventParams& params, const std::string& key) {
  auto it = params.find(key);
  if (it == params.end()) return "<none>";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "<not text>";
}

class RecordedEvents : public ZoCEventRecorderListener {
 public:
  void OnEventMsg(EventMsg msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(msg);
  }
  // Copies the matches in arrival order and keeps the history, so a later call returns the earlier
  // matches again.
  std::vector<EventMsg> WithId(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventMsg> out;
    for (const EventMsg& e : events_) {
      if (e.eventId() == id) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<EventMsg> events_;
};

// Who plays members, recorded.
class RecordingPlay : public ZoIRemoteAudioPlay {
 public:
  void StartRemoteAudio(const std::string& memberId, bool isRealtime, int64_t sessionId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The bool is written as a digit: member "bob", realtime, session 7 gives "start bob 1 7".
    calls.push_back("start " + memberId + " " + std::to_string(isRealtime) + " " + std::to_string(sessionId));
  }
  void StopRemoteAudio(const std::string& memberId, int64_t sessionId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back("stop " + memberId + " " + std::to_string(sessionId));
  }
  // Lock this while reading calls if callbacks may still arrive, but not around code that calls
  // back in on the same thread: the mutex is not recursive.
  std::mutex mutex_;
  std::vector<std::string> calls;
};

// The engine's device, doing nothing: no sound leaves the test, and the
// playout is pulled by the test.
class SilentDevice : public audio::AudioDevice {
 public:
  void SetDataCaptureCallback(std::weak_ptr<audio::AudioDeviceCapCallback>) override {}
  // Held weakly, so the device does not keep the callback alive; lock the pointer and check it
  // before pulling.
  void SetDataPlayCallback(std::weak_ptr<audio::AudioDevicePlayCallback> callback) override { play_cb = callback; }
  void StartCapture(int32_t, int32_t) override {}
  void StopCapture() override {}
  void PauseCapture() override {}
  void ResumeCapture() override {}
  void StartPlay() override { playing = true; }
  void StopPlay() override { playing = false; }
  bool IsPlayStarted() override { return playing; }
  bool IsCaptureStarted() override { return false; }
  void EnableSoftAEC(int32_t) override {}
  void EnableSoftAGC(int32_t) override {}
  void EnableSoftANS(int32_t) override {}
  void SetPlayRoute(int32_t) override {}
  void SetSystemVolumeType(int32_t) override {}
  int32_t GetActivePlayDeviceState() override { return 0; }
  void SetRemotePlaySourceNumber(int32_t) override {}
  void Clean() override {}
  std::unique_ptr<StatusBucket> GetStatus(int32_t) override { return nullptr; }
  bool playing = false;
  // Where the engine's playout comes from: a test pulls it by hand.
  std::weak_ptr<audio::AudioDevicePlayCallback> play_cb;
};

// Only size and format are chosen here: no pixels are written, and each frame gets the same
// default timing.
inline std::shared_ptr<platform::SampleBuffer> Frame(int width, int height,
                                              uint32_t format = platform::kPixelFormat_420YpCbCr8BiPlanarFullRange) {
  auto picture = platform::PixelBuffer::Create(width, height, format);
  return platform::SampleBuffer::CreateForImageBuffer(picture, platform::SampleTimingInfo{});
}

}  // namespace zomirel::api::testkit
