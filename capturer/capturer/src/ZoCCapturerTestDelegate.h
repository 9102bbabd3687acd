// Test helpers of the capturer tests: a media-capturer delegate that keeps
// what each frame showed and counts pauses, resumes and stops, and an event
// recorder, the private X server's set-up. Header-only; tests include it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capturer/capturer/src/ZoCCapturer.h"
#include "platform/capture/XDisplayConnection.h"
#include "tests/support/EventCounter.h"
#include "tests/support/XvfbServer.h"

namespace zomirel::capturer_test {

struct SeenScreenFrame {
  int64_t frameIndex = 0;
  ZoRect cropRect;
  ZoSize encodeSize;
  uint64_t timeStamp = 0;
  int width = 0;
  int height = 0;
  uint32_t format = 0;
  std::shared_ptr<platform::PixelBuffer> image;  // kept for pixel checks
};

class RecordingMediaDelegate : public ZoIMediaCapturerDelegate {
 public:
  void capturerDidCaptureFrame(ZoCCapturer* /*capturer*/, const ZoSVFrame& frame) override {
    SeenScreenFrame seen;
    seen.frameIndex = frame.frameIndex;
    seen.cropRect = frame.cropRect;
    seen.encodeSize = frame.encodeSize;
    seen.timeStamp = frame.timeStamp;
    if (frame.sampleBuffer && frame.sampleBuffer->GetImageBuffer()) {
      seen.image = frame.sampleBuffer->GetImageBuffer();
      seen.width = seen.image->width();
      seen.height = seen.image->height();
      seen.format = seen.image->format();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(seen);
    }
    frames_counter_.Notify();
  }
  void capturerDidPauseCapture(ZoCCapturer* /*capturer*/) override { Count(&pauses_); }
  void capturerDidResumeCapture(ZoCCapturer* /*capturer*/) override { Count(&resumes_); }
  void capturerDidStopCapture(ZoCCapturer* /*capturer*/) override {
    Count(&stops_);
    stops_counter_.Notify();
  }

  std::vector<SeenScreenFrame> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  SeenScreenFrame last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.empty() ? SeenScreenFrame{} : frames_.back();
  }
  int pauses() const { return Read(pauses_); }
  int resumes() const { return Read(resumes_); }
  int stops() const { return Read(stops_); }
  test::EventCounter& frames_counter() { return frames_counter_; }
  test::EventCounter& stops_counter() { return stops_counter_; }

 private:
  void Count(int* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++*value;
  }
  int Read(const int& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }

  mutable std::mutex mutex_;
  std::vector<SeenScreenFrame> frames_;
  int pauses_ = 0;
  int resumes_ = 0;
  int stops_ = 0;
  test::EventCounter frames_counter_;
  test::EventCounter stops_counter_;
};

class RecordingEvents : public ZoINotifyDelegate {
 public:
  void onNotifyEvent(int32_t event, const ZoEventParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(event);
    const std::string* msg = std::get_if<std::string>(&params.at("EVT_MSG"));
    messages_.push_back(msg ? *msg : "");
    has_times_ = has_times_ && params.count("EVT_TIME") == 1 && params.count("EVT_UTC_TIME") == 1;
  }
  // Every event carried both times.
  bool has_times() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return has_times_;
  }
  std::vector<int32_t> codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int32_t> codes_;
  std::vector<std::string> messages_;
  bool has_times_ = true;
};

// Points capture at the test process's private X server, opened before the
// helper client maps anything (so every window is redirected from its
// start), and opens the helper. Empty on success, else why not, for the skip.
inline std::string UsePrivateXServer(std::unique_ptr<test::XTestWindows>* windows) {
  test::XvfbServer& server = test::XvfbServer::Process();
  if (!server.started()) return "no private X server: " + server.failure();
  platform::capture::XDisplayConnection::SetDisplayName(server.display_name());
  if (!platform::capture::XDisplayConnection::Shared()) return "the private X server does not answer";
  *windows = std::make_unique<test::XTestWindows>(server.display_name());
  if (!(*windows)->ok()) return "the helper client cannot connect";
  return "";
}

// Full-range BT.601 luma of an 0xRRGGBB colour, as the capture converts it.
inline int LumaOf(uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return static_cast<int>(0.299 * r + 0.587 * g + 0.114 * b + 0.5);
}

// Luma at (x, y) of an NV12 picture, or the luma of the BGRA pixel there.
inline int LumaAt(platform::PixelBuffer& image, int x, int y) {
  image.Lock(platform::kPixelBufferLock_ReadOnly);
  const uint8_t* row = image.BaseAddressOfPlane(0) + y * image.BytesPerRowOfPlane(0);
  int value;
  if (image.format() == platform::kPixelFormat_32BGRA) {
    const uint8_t* p = row + x * 4;
    value = LumaOf((static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0]);
  } else {
    value = row[x];
  }
  image.Unlock(platform::kPixelBufferLock_ReadOnly);
  return value;
}

}  // namespace zomirel::capturer_test
