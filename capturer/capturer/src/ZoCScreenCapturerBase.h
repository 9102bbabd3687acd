// What the screen and window capturers share: the settings the screen-share
// module applies, its work queue (every frame is produced on it) and the
// delegates. start and stop belong to each concrete capturer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "basic/module/ZoCModule.h"
#include "capturer/capturer/src/ZoCCapturer.h"
#include "platform/DispatchQueue.h"

namespace zomirel {

class ZoCScreenCapturerBase : public ZoCModule, public ZoCCapturer {
 public:
  explicit ZoCScreenCapturerBase(std::shared_ptr<platform::DispatchQueue> work_queue);

  const std::shared_ptr<platform::DispatchQueue>& workQueue() const { return workQueue_; }

  virtual void setCapturesCursor(bool captures) { capturesCursor_ = captures; }
  bool capturesCursor() const { return capturesCursor_; }
  virtual void setCapturesMouseClicks(bool captures) { capturesMouseClicks_ = captures; }
  bool capturesMouseClicks() const { return capturesMouseClicks_; }
  virtual void setMaxFPS(uint32_t fps) { maxFPS_ = fps; }
  uint32_t maxFPS() const { return maxFPS_; }
  void setStreamType(int32_t type) { streamType_ = type; }
  int32_t streamType() const { return streamType_; }
  virtual void setDisplayID(int64_t id) { displayID_ = id; }
  int64_t displayID() const { return displayID_; }
  virtual void setVideoSize(ZoSize size);
  ZoSize videoSize() const;
  virtual void setCropRect(ZoRect rect);
  ZoRect cropRect() const;

  void setDelegate(std::weak_ptr<ZoIMediaCapturerDelegate> delegate);
  std::shared_ptr<ZoIMediaCapturerDelegate> delegate() const;
  std::shared_ptr<ZoINotifyDelegate> notifyDelegate() const override;
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;

 protected:
  // Event 1003 or an unknown code, with the "EVT_" times.
  void sendCaptureEvent(int32_t code);
  // The measured rate under key 1001.
  void publishRate(double rate);

 private:
  const std::shared_ptr<platform::DispatchQueue> workQueue_;
  std::atomic<bool> capturesCursor_{false};
  std::atomic<bool> capturesMouseClicks_{false};
  std::atomic<uint32_t> maxFPS_{0};
  std::atomic<int32_t> streamType_{0};
  std::atomic<int64_t> displayID_{0};
  mutable std::mutex mutex_;
  ZoSize videoSize_;
  ZoRect cropRect_;
  std::weak_ptr<ZoIMediaCapturerDelegate> delegate_;
  std::weak_ptr<ZoINotifyDelegate> notifyDelegate_;
};

}  // namespace zomirel
