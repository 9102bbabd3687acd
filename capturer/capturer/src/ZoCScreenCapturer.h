// Captures one display through the screen capture session, with the
// display's own crop and scale: the crop goes to the session in its
// bottom-left convention, the scale fits the crop inside the target size.
// Buffers arrive on "com.zoc.screenDelegateQueue" and are processed on the
// owner's work queue, so the delegate runs there; the frame holds its buffer
// for the call.
#pragma once

#include <atomic>
#include <memory>

#include "basic/util/zog_platform_util.h"
#include "capturer/capturer/src/ZoCScreenCapturerBase.h"
#include "platform/capture/ScreenCaptureSession.h"

namespace zomirel {

class ZoCScreenCapturer : public ZoCScreenCapturerBase, public std::enable_shared_from_this<ZoCScreenCapturer> {
 public:
  static std::shared_ptr<ZoCScreenCapturer> Create(std::shared_ptr<platform::DispatchQueue> work_queue);
  ~ZoCScreenCapturer() override;

  void start() override;
  void stop() override;

  void setDisplayID(int64_t id) override;
  void setCropRect(ZoRect rect) override;
  void setVideoSize(ZoSize size) override;
  void setCapturesCursor(bool captures) override;
  void setCapturesMouseClicks(bool captures) override;
  void setMaxFPS(uint32_t fps) override;

  // The input as the session holds it; false before the first start.
  bool videoInput(platform::capture::ScreenInput* input) const;
  const std::shared_ptr<platform::DispatchQueue>& captureDelegateQueue() const { return captureDelegateQueue_; }

  ZoSVFrame genVFrame(platform::SampleBuffer* buffer);

 private:
  explicit ZoCScreenCapturer(std::shared_ptr<platform::DispatchQueue> work_queue);
  void setupCaptureSession();
  void setupInput(platform::capture::ScreenInput* input);
  void updateVideoInput(platform::capture::ScreenInput* input);
  // Applies `change` to the session's input when there is one.
  void reconfigureInput(const std::function<void(platform::capture::ScreenInput*)>& change);
  void processCapturedFrame(const std::shared_ptr<platform::SampleBuffer>& buffer);

  std::shared_ptr<platform::DispatchQueue> captureDelegateQueue_;
  // Frames handed to the work queue and not yet processed; shared with the
  // work that may outlive this object.
  static constexpr int kMaxPendingFrames = 3;
  std::shared_ptr<std::atomic<int>> pendingFrames_ = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex session_mutex_;
  std::shared_ptr<platform::capture::ScreenCaptureSession> captureSession_;

  // Touched on the work queue.
  uint64_t captureFrameCount_ = 0;
  ZoCaptureRateWindow rate_;
  ZoThrottleBlock captureLogger_;
  ZoThrottleBlock zeroSizeLogger_;
};

}  // namespace zomirel
