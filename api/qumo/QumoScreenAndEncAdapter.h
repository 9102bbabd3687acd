// The screen-share module as the engine sees it: the engine's narrow
// interface over the real module of api/common.
#pragma once

#include <memory>
#include <string>

#include "api/qumo/QumoEngineServices.h"

namespace zomirel::api {

// A forward declaration is enough for holding and returning the shared pointer. Code that calls
// methods on the result of module() has to include api/common/ZoCScreenAndEnc.h itself.
class ZoCScreenAndEnc;

// Lets the engine hold the module as a ZoIScreenAndEnc while other code reaches the same object
// through module(). Both ways act on one share, so a setting made through one is in force for the
// other. A further call in the interface needs an override here and a forwarding body in the
// source file.
class QumoScreenAndEncAdapter : public ZoIScreenAndEnc {
 public:
  // Shares ownership of `module`, which must not be null.
  explicit QumoScreenAndEncAdapter(std::shared_ptr<ZoCScreenAndEnc> module);

  // The module for the Parts that configure and drive a share.
  const std::shared_ptr<ZoCScreenAndEnc>& module() const { return module_; }

  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;
  // Drops the delegate and the notify delegate together; the share itself is left as it is.
  void detachDelegates() override;
  void holdUntilEnd(std::shared_ptr<void> token) override;
  void stopVideoCapture() override;
  void lockOutput(bool lock) override;
  void setVideoSize(ZoSize size) override;
  void setVideoFPS(int32_t fps) override;
  void setVideoBitrate(int64_t kbps) override;
  void setRcMethod(int32_t method) override;
  void setWatermarkNormalization(ZoRect rect) override;
  void setWatermark(std::shared_ptr<platform::Image> image) override;
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override;
  void setID(const std::string& id) override;
  void setStreamType(int32_t type) override;
  void setIsAnnexB(bool annexB) override;
  // Replaces the same delegate that detachDelegates clears.
  void setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) override;
  void setEnableVideoHWAcceleration(bool enable) override;
  void setEnableRPS(bool enable) override;
  void setRenderMode(int64_t mode) override;
  void setVideoEncodeGop(int64_t seconds) override;
  void setRealtimeMode(bool realtime) override;
  void setVideoInputSource(int64_t source) override;
  void setDisplayID(int64_t id) override;
  void setCropRect(ZoRect rect) override;
  void setCapturesCursor(bool captures) override;
  void setHighlight(bool highlight) override;
  void addExcludedWindow(int64_t id) override;
  void removeExcludedWindow(int64_t id) override;
  void removeAllExcludedWindows() override;
  void addIncludedShareWindow(int64_t id) override;
  void removeIncludedShareWindow(int64_t id) override;
  void removeAllIncludedShareWindows() override;
  void startVideoCapture() override;
  void pauseCapture() override;
  void resumeCapture() override;
  void restartIDR() override;
  void setRenderContainerView(const std::shared_ptr<platform::View>& container) override;
  void setCustomRenderFormat(int64_t format) override;

 private:
  // Set once by the constructor and never replaced, so it stays valid for the adapter's whole
  // life.
  std::shared_ptr<ZoCScreenAndEnc> module_;
};

}  // namespace zomirel::api
