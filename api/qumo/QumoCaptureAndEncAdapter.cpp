#include "api/qumo/QumoCaptureAndEncAdapter.h"

#include <utility>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/qumo/QumoEngineLog.h"

namespace zomirel::api {

QumoCaptureAndEncAdapter::QumoCaptureAndEncAdapter(std::shared_ptr<ZoCCaptureAndEnc> module)
    : module_(std::move(module)) {}

int32_t QumoCaptureAndEncAdapter::streamType() const { return module_->streamType(); }

void QumoCaptureAndEncAdapter::setID(const std::string& id) { module_->setID(id); }

void QumoCaptureAndEncAdapter::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  module_->setNotifyDelegate(std::move(delegate));
}

void QumoCaptureAndEncAdapter::detachDelegates() {
  module_->setDelegate({});
  module_->setNotifyDelegate({});
  module_->setCustomPreprocessDelegate({});
}

void QumoCaptureAndEncAdapter::startPush() { module_->startPush(); }

bool QumoCaptureAndEncAdapter::isPushing() const { return module_->isPushing(); }

void QumoCaptureAndEncAdapter::stop() { module_->stop(); }

bool QumoCaptureAndEncAdapter::isRPSSupported() const { return ZoCCaptureAndEnc::isRPSSupported(); }

void QumoCaptureAndEncAdapter::setStreamType(int32_t type) { module_->setStreamType(type); }
void QumoCaptureAndEncAdapter::setIsAnnexB(bool annexB) { module_->setIsAnnexB(annexB); }
void QumoCaptureAndEncAdapter::setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) {
  module_->setDelegate(std::move(delegate));
}
void QumoCaptureAndEncAdapter::setAudioFormat(int32_t format) { module_->setAudioFormat(format); }
void QumoCaptureAndEncAdapter::lockOutput(bool lock) { module_->lockOutput(lock); }
void QumoCaptureAndEncAdapter::setEnableRPS(bool enable) { module_->setEnableRPS(enable); }
void QumoCaptureAndEncAdapter::setVideoBitrate(int64_t kbps) { module_->setVideoBitrate(kbps); }
void QumoCaptureAndEncAdapter::setVideoFPS(int32_t fps) { module_->setVideoFPS(fps); }
void QumoCaptureAndEncAdapter::setVideoEncodeGop(int64_t seconds) { module_->setVideoEncodeGop(seconds); }
void QumoCaptureAndEncAdapter::setOutputRotation(int64_t rotation) { module_->setOutputRotation(rotation); }
void QumoCaptureAndEncAdapter::setRotation(int64_t rotation) { module_->setRotation(rotation); }
void QumoCaptureAndEncAdapter::setRealtimeMode(bool realtime) { module_->setRealtimeMode(realtime); }
void QumoCaptureAndEncAdapter::setVideoResolution(int64_t code) { module_->setVideoResolution(code); }
void QumoCaptureAndEncAdapter::setVideoSize(ZoSize size) { module_->setVideoSize(size); }
ZoSize QumoCaptureAndEncAdapter::videoSize() const { return module_->videoSize(); }
void QumoCaptureAndEncAdapter::setEnableFpsLimit(bool enable) { module_->setEnableFpsLimit(enable); }
void QumoCaptureAndEncAdapter::setRcMethod(int32_t method) { module_->setRcMethod(method); }
void QumoCaptureAndEncAdapter::enableSmallVideo(bool enable, ZoSize size, int64_t bitrate, int64_t fps) {
  module_->enableSmallVideo(enable, size, bitrate, fps);
}
void QumoCaptureAndEncAdapter::startVideoCapture() { module_->startVideoCapture(); }
void QumoCaptureAndEncAdapter::stopVideoCapture() { module_->stopVideoCapture(); }
void QumoCaptureAndEncAdapter::setEnableMirror(bool mirror) { module_->setEnableMirror(mirror); }
void QumoCaptureAndEncAdapter::startAudioRecord() { module_->startAudioRecord(); }
void QumoCaptureAndEncAdapter::stopAudioRecord() { module_->stopAudioRecord(); }
void QumoCaptureAndEncAdapter::setEnableMute(bool mute) { module_->setEnableMute(mute); }
bool QumoCaptureAndEncAdapter::enableMute() const { return module_->enableMute(); }

#define QUMO_MODULE_LACKS(format, value) \
  QUMO_ENGINE_LOG(kZoLogDebug, "capture module has no %s: " format " ignored", __FUNCTION__, value)

void QumoCaptureAndEncAdapter::setEnableEosMode(bool enable) { QUMO_MODULE_LACKS("%d", enable); }
void QumoCaptureAndEncAdapter::setEnableFaceDetect(bool enable) { QUMO_MODULE_LACKS("%d", enable); }
void QumoCaptureAndEncAdapter::setEnableTouchFocus(bool enable) { QUMO_MODULE_LACKS("%d", enable); }
void QumoCaptureAndEncAdapter::setRenderMode(int64_t mode) {
  QUMO_MODULE_LACKS("%lld", static_cast<long long>(mode));
}
void QumoCaptureAndEncAdapter::setPauseTime(int64_t seconds) {
  QUMO_MODULE_LACKS("%lld", static_cast<long long>(seconds));
}
void QumoCaptureAndEncAdapter::setPreprocessInCustomMode(bool enable) { QUMO_MODULE_LACKS("%d", enable); }
void QumoCaptureAndEncAdapter::setEnableGSensor(bool enable) { QUMO_MODULE_LACKS("%d", enable); }
void QumoCaptureAndEncAdapter::addRenderView(const std::shared_ptr<platform::View>& view) {
  QUMO_MODULE_LACKS("%p", static_cast<void*>(view.get()));
}
void QumoCaptureAndEncAdapter::removeRenderView(const std::shared_ptr<platform::View>& view) {
  QUMO_MODULE_LACKS("%p", static_cast<void*>(view.get()));
}
void QumoCaptureAndEncAdapter::setLocalMirrorMode(int64_t mode) {
  QUMO_MODULE_LACKS("%lld", static_cast<long long>(mode));
}

#undef QUMO_MODULE_LACKS

}  // namespace zomirel::api
