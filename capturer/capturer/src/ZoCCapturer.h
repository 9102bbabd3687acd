// How a pipeline module drives a capturer and receives what it captures.
// Optional methods have bodies that do nothing; a capturer holds its
// delegates weakly and skips a call whose delegate is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/video/SampleBuffer.h"
#include "videoencoder/ZoINotifyDelegate.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {

class ZoCCapturer {
 public:
  virtual ~ZoCCapturer() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual std::shared_ptr<ZoINotifyDelegate> notifyDelegate() const { return nullptr; }
  virtual void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> /*delegate*/) {}
};

// Implemented by the screen-share module: frames of screen and window
// capturers, and the window's disappearance and return.
class ZoIMediaCapturerDelegate {
 public:
  virtual ~ZoIMediaCapturerDelegate() = default;
  // The frame refers to a sample buffer that is valid only during the call.
  virtual void capturerDidCaptureFrame(ZoCCapturer* capturer, const ZoSVFrame& frame) = 0;
  virtual void capturerDidPauseCapture(ZoCCapturer* capturer) = 0;
  virtual void capturerDidResumeCapture(ZoCCapturer* capturer) = 0;
  virtual void capturerDidStopCapture(ZoCCapturer* capturer) = 0;
};

// Implemented by the capture-and-encode module.
class ZoICameraCapturerDelegate {
 public:
  virtual ~ZoICameraCapturerDelegate() = default;
  virtual void onCameraCaptureFrame(const ZoSVFrame& /*frame*/) {}
  // The raw buffer, whether the front camera took it, its time in ms.
  virtual void onCameraCaptureFrame(platform::SampleBuffer* /*buffer*/, bool /*front_camera*/, uint64_t /*timestamp*/) {
  }
};

// Event codes of the capturers.
enum ZoCCapturerEvent : int32_t {
  kZoCapturerEventCameraOpened = 1003,
  kZoCapturerEventFirstFrame = 1007,
  kZoCapturerEventPermissionDenied = -1314,
  kZoCapturerEventParamInvalid = -1315,
};

// Status key of the measured capture frame rate.
inline constexpr int kZoCaptureFrameRateStatusKey = 1001;

// "VideoCapture[<capturer>]: <text>" as an online-log line.
void ZoCaptureOnlineLog(const void* capturer, const std::string& text);

// Presentation time in ms, rounded half away from zero; 0 for an invalid time.
uint64_t ZoCaptureTimeMs(const platform::MediaTime& time);

// Frame-rate bookkeeping every capturer keeps: a window closes once at least
// 1000 ms passed, and its rate is what it publishes.
struct ZoCaptureRateWindow {
  uint64_t lastCalculateTS = 0;
  uint64_t lastCaptureFrameCount = 0;
  // Answers true with `*rate` when a window closed at `now` (ms) with
  // `count` frames counted so far.
  bool Close(uint64_t now, uint64_t count, double* rate);
};

}  // namespace zomirel
