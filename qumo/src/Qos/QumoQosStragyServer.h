// The strategy of scene 100, where the service decides QoS: it keeps the
// heartbeat intake running and reports the IDR frame rate, and decides
// nothing itself.
#pragma once

#include "qumo/src/Qos/QumoQosStragy.h"

namespace zomirel {

class QumoQosStragyServer : public QumoQosStragy {
 public:
  static constexpr uint32_t kScene = 100;

  QumoQosStragyServer(std::weak_ptr<QumoQosListener> listener, uint32_t target_bitrate,
                      ZoResolutionProxy* proxy);

  uint32_t getScene() override { return kScene; }
  uint32_t getUpdateInterval(uint32_t, int32_t, int64_t, int32_t, int64_t) override {
    return kUpdateIntervalMs;
  }
  void UpdateEstimate(int64_t) override {}
  void onMemberSizeChanged(uint32_t count) override;
  void setTargetBitrate(uint32_t bps) override;

 private:
  uint32_t idr_fps_ = 8;
};

}  // namespace zomirel
