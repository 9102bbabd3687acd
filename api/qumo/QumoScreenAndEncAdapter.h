// The screen-share module as the engine sees it: the engine's narrow
// interface over the real module of api/common.
#pragma once

#include <memory>

#include "api/qumo/QumoEngineServices.h"

namespace zomirel::api {

class ZoCScreenAndEnc;

class QumoScreenAndEncAdapter : public ZoIScreenAndEnc {
 public:
  explicit QumoScreenAndEncAdapter(std::shared_ptr<ZoCScreenAndEnc> module);

  // The module for the Parts that configure and drive a share.
  const std::shared_ptr<ZoCScreenAndEnc>& module() const { return module_; }

  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;
  void detachDelegates() override;
  void stopVideoCapture() override;
  void lockOutput(bool lock) override;
  void setVideoSize(ZoSize size) override;
  void setVideoFPS(int32_t fps) override;
  void setVideoBitrate(int64_t kbps) override;
  void setRcMethod(int32_t method) override;
  void setWatermarkNormalization(ZoRect rect) override;
  void setWatermark(std::shared_ptr<platform::Image> image) override;
  void snapshotFrom(uint32_t source, QumoSnapshotBlock completion) override;

 private:
  std::shared_ptr<ZoCScreenAndEnc> module_;
};

}  // namespace zomirel::api
