// Captures one window on a timer at the maximum frame rate: each tick asks
// the window server for a picture, fits it (cut to the crop, scaled with its
// aspect kept) into a BGRA buffer no larger than the target size and hands it
// over as a frame letter-boxed in the target. The timer fires on the owner's
// work queue, so every step of a tick, the delegate calls included, runs
// there. The included-window and filtered-screen capturers differ only in the
// picture they ask for.
#pragma once

#include <cstdint>
#include <memory>

#include "basic/util/zog_platform_util.h"
#include "capturer/capturer/src/ZoCScreenCapturerBase.h"
#include "platform/video/PixelBuffer.h"

namespace zomirel {

class ZoCWindowCapturer : public ZoCScreenCapturerBase, public std::enable_shared_from_this<ZoCWindowCapturer> {
 public:
  static std::shared_ptr<ZoCWindowCapturer> Create(std::shared_ptr<platform::DispatchQueue> work_queue);
  ~ZoCWindowCapturer() override;

  void start() override;
  void stop() override;

  virtual bool isWindowCapturable();
  // A new picture, or null.
  virtual std::shared_ptr<platform::PixelBuffer> getCapturedImage();

  // The picture cut to `crop` (empty: whole; top-left origin) and scaled by
  // one factor to fit `size`; a crop wholly outside gives a black picture of
  // the target size. Null for a null picture or a size with a zero side.
  static std::shared_ptr<platform::PixelBuffer> newPixelBufferFromCGImage(
      const std::shared_ptr<platform::PixelBuffer>& image, ZoRect crop, ZoSize size);
  std::shared_ptr<platform::SampleBuffer> sampleBufferFromCGImage(const std::shared_ptr<platform::PixelBuffer>& image);
  ZoSVFrame genVFrame(platform::SampleBuffer* buffer, int64_t gravity);

  bool isPausing() const { return isPausing_; }
  // Timer ticks since the last start (read on the work queue).
  uint64_t frameIndex() const { return frameIndex_; }
  bool hasTimer() const { return timer_ != nullptr; }

 protected:
  explicit ZoCWindowCapturer(std::shared_ptr<platform::DispatchQueue> work_queue);
  void onCaptureTimer();

 private:
  void startTimer();
  void stopTimer();
  void updatePauseStateWithImage(bool has_image);

  // Touched on the work queue, or before the timer starts.
  uint64_t startTime_ = 0;
  std::shared_ptr<platform::DispatchTimer> timer_;
  uint64_t frameIndex_ = 0;
  uint64_t captureFrameCount_ = 0;
  ZoCaptureRateWindow rate_;
  bool isPausing_ = false;
  ZoThrottleBlock captureLogger_;
};

}  // namespace zomirel
