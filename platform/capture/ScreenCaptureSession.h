// The screen capture session: one display read at up to a frame rate, cut to
// the input's crop rectangle and scaled by its scale factor, delivered as
// full-range NV12 sample buffers on the handler's queue. The input takes its
// crop in bottom-left coordinates of the display (in points) as the platform
// does; the session turns it back to the X server's top-left origin. Frames
// are timed by the engine's clock.
//
// An unknown display gives no frames and a log line; no X display fails the
// start with a log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/capture/CaptureImage.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::platform::capture {

struct ScreenInput {
  int64_t display_id = 0;
  // Empty: the whole display. Bottom-left origin.
  CaptureRect crop;
  double scale_factor = 1.0;
  // 0: no limit of its own; the session then reads at kDefaultScreenFps.
  int min_frame_duration_fps = 0;
  bool captures_cursor = false;
  bool captures_mouse_clicks = false;
};

inline constexpr int kDefaultScreenFps = 30;

class ScreenCaptureSession : public std::enable_shared_from_this<ScreenCaptureSession> {
 public:
  using Handler = std::function<void(const std::shared_ptr<SampleBuffer>& buffer)>;

  static std::shared_ptr<ScreenCaptureSession> Create();
  ~ScreenCaptureSession();
  ScreenCaptureSession(const ScreenCaptureSession&) = delete;
  ScreenCaptureSession& operator=(const ScreenCaptureSession&) = delete;

  void SetInput(const ScreenInput& input);
  ScreenInput input() const;
  void SetSampleBufferHandler(std::shared_ptr<DispatchQueue> queue, Handler handler);

  // False, with a log line, without an X display.
  bool StartRunning();
  void StopRunning();
  bool IsRunning() const;

  // One reading of the screen as the session would deliver it; null when
  // the display is unknown or cannot be read.
  static std::shared_ptr<PixelBuffer> Grab(const ScreenInput& input);

 private:
  ScreenCaptureSession() = default;
  void Tick();
  void Schedule();

  mutable std::mutex mutex_;
  ScreenInput input_;
  bool running_ = false;
  std::shared_ptr<DispatchQueue> grab_queue_;
  std::shared_ptr<DispatchTimer> timer_;
  std::shared_ptr<DispatchQueue> queue_;
  Handler handler_;
  uint64_t unknown_display_reports_ = 0;
  // Buffers handed to the handler's queue and not yet taken: a slow
  // receiver drops frames rather than piling them up.
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zomirel::platform::capture
