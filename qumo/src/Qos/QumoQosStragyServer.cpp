/*
 * Announces the IDR frame rate at construction and again when the member count is reported, and
 * hands a new target bitrate to the base class; no bitrate or parity is computed here.
 */
#include "qumo/src/Qos/QumoQosStragyServer.h"

#include "basic/utils/zog_logger.h"

namespace zomirel {

QumoQosStragyServer::QumoQosStragyServer(std::weak_ptr<QumoQosListener> listener,
                                         uint32_t target_bitrate, ZoResolutionProxy* proxy)
    : QumoQosStragy(std::move(listener), target_bitrate, proxy) {
  notifyIdrFps(idr_fps_);
}

void QumoQosStragyServer::onMemberSizeChanged(uint32_t count) {
  notifyIdrFps(idr_fps_);
  ZOC_LOGI("Qos: onMemberSizeChanged [%d]", count);
}

void QumoQosStragyServer::setTargetBitrate(uint32_t bps) {
  QumoQosStragy::setTargetBitrate(bps);
  ZOC_LOGI("Qos: test setTargetBitrate [%u]", bps);
}

}  // namespace zomirel
