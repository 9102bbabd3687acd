// The capture-and-encode module as the engine sees it: the engine's narrow
// interface over the real module of api/common.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/qumo/QumoEngineServices.h"

namespace zomirel::api {

class ZoCCaptureAndEnc;

class QumoCaptureAndEncAdapter : public ZoICaptureAndEnc {
 public:
  explicit QumoCaptureAndEncAdapter(std::shared_ptr<ZoCCaptureAndEnc> module);

  // The module for the Parts that drive it beyond the engine's life cycle.
  const std::shared_ptr<ZoCCaptureAndEnc>& module() const { return module_; }

  int32_t streamType() const override;
  void setID(const std::string& id) override;
  void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) override;
  void detachDelegates() override;
  void startPush() override;
  bool isPushing() const override;
  void stop() override;
  void stopCustomCapture() override;
  bool isRPSSupported() const override;

 private:
  std::shared_ptr<ZoCCaptureAndEnc> module_;
};

}  // namespace zomirel::api
