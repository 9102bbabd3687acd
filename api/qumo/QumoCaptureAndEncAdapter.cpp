/*
 * Passes calls about capture, encoding, preview and device tests on to one ZoCCaptureAndEnc module
 * held through a shared pointer. Each method makes a single call, except detachDelegates, which
 * makes three. Nothing is stored, checked or locked here: getters read the module afresh, its
 * answers come back unchanged, and settings reach it in the order the caller makes them.
 */
#include "api/qumo/QumoCaptureAndEncAdapter.h"

#include <utility>

#include "api/common/ZoCCaptureAndEnc.h"

namespace zomirel::api {

// The module must not be null, since the methods below call through it without a check. The
// adapter shares ownership, so the module lives at least as long as the adapter.
QumoCaptureAndEncAdapter::QumoCaptureAndEncAdapter(std::shared_ptr<ZoCCaptureAndEnc> module)
    : module_(std::move(module)) {}

int32_t QumoCaptureAndEncAdapter::streamType() const { return module_->streamType(); }

void QumoCaptureAndEncAdapter::setID(const std::string& id) { module_->setID(id); }

// Only a weak pointer goes in, so registering a delegate does not keep it alive; its owner has to.
void QumoCaptureAndEncAdapter::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  module_->setNotifyDelegate(std::move(delegate));
}

// Undoes setDelegate, setNotifyDelegate and setCustomPreprocessDelegate by handing the module
// empty weak pointers. It makes no call to stop and leaves the token from holdUntilEnd alone. A
// setter called afterwards attaches a delegate again, so detaching belongs after the last of them.
void QumoCaptureAndEncAdapter::detachDelegates() {
  module_->setDelegate({});
  module_->setNotifyDelegate({});
  module_->setCustomPreprocessDelegate({});
}

// A shared_ptr<void> still runs the deleter of the object's real type, so any kind of token will
// do. The adapter's reference is moved on and none stays here: the token's end rests with the
// module and whoever else holds it.
void QumoCaptureAndEncAdapter::holdUntilEnd(std::shared_ptr<void> token) {
  module_->setLifetimeToken(std::move(token));
}

void QumoCaptureAndEncAdapter::startPush() { module_->startPush(); }

bool QumoCaptureAndEncAdapter::isPushing() const { return module_->isPushing(); }

void QumoCaptureAndEncAdapter::stop() { module_->stop(); }

void QumoCaptureAndEncAdapter::stopCustomCapture() { module_->stopCustomCapture(); }

// Asks the class, not the module held here, so the answer is the same for every adapter.
// setEnableRPS does not consult it; a caller who cares must ask first.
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
// The picture size has two ways in, a code here and an explicit size in setVideoSize. The adapter
// does not reconcile them, so keep the order of the two calls when changing a caller.
void QumoCaptureAndEncAdapter::setVideoResolution(int64_t code) { module_->setVideoResolution(code); }
void QumoCaptureAndEncAdapter::setVideoSize(ZoSize size) { module_->setVideoSize(size); }
ZoSize QumoCaptureAndEncAdapter::videoSize() const { return module_->videoSize(); }
void QumoCaptureAndEncAdapter::setEnableFpsLimit(bool enable) { module_->setEnableFpsLimit(enable); }
void QumoCaptureAndEncAdapter::setRcMethod(int32_t method) { module_->setRcMethod(method); }
// Size, bitrate and frame rate travel with the switch in one call, while the main picture has a
// setter for each. They are passed on even when enable is false.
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
void QumoCaptureAndEncAdapter::setVideoMuted(bool muted) { module_->setVideoMuted(muted); }
void QumoCaptureAndEncAdapter::setPauseImage(std::shared_ptr<platform::Image> image) {
  module_->setPauseImage(std::move(image));
}
void QumoCaptureAndEncAdapter::setPauseFPS(int64_t fps) { module_->setPauseFPS(fps); }
void QumoCaptureAndEncAdapter::setEnableBlackStreamNal(bool enable) { module_->setEnableBlackStreamNal(enable); }
bool QumoCaptureAndEncAdapter::isBlackStreamAvailable() const { return module_->isBlackStreamAvailable(); }
// The module takes an unsigned type. Values from 0 up pass unchanged, but a negative one wraps
// modulo 2^32: -1 arrives as 4294967295.
void QumoCaptureAndEncAdapter::restartIDR(int32_t streamType) {
  module_->restartIDR(static_cast<uint32_t>(streamType));
}

void QumoCaptureAndEncAdapter::setEnableEosMode(bool enable) { module_->setEnableEosMode(enable); }
void QumoCaptureAndEncAdapter::setEnableFaceDetect(bool enable) { module_->setEnableFaceDetect(enable); }
void QumoCaptureAndEncAdapter::setEnableTouchFocus(bool enable) { module_->setEnableTouchFocus(enable); }
void QumoCaptureAndEncAdapter::setRenderMode(int64_t mode) { module_->setRenderMode(mode); }
void QumoCaptureAndEncAdapter::setPauseTime(int64_t seconds) { module_->setPauseTime(seconds); }
void QumoCaptureAndEncAdapter::setPreprocessInCustomMode(bool enable) { module_->setPreprocessInCustomMode(enable); }
void QumoCaptureAndEncAdapter::setEnableGSensor(bool enable) { module_->setEnableGSensor(enable); }
void QumoCaptureAndEncAdapter::addRenderView(const std::shared_ptr<platform::View>& view) {
  module_->addRenderView(view);
}
void QumoCaptureAndEncAdapter::removeRenderView(const std::shared_ptr<platform::View>& view) {
  module_->removeRenderView(view);
}
void QumoCaptureAndEncAdapter::setLocalMirrorMode(int64_t mode) { module_->setLocalMirrorMode(mode); }

// ---- beauty, watermark, snapshots and the background state ----
std::shared_ptr<ZoBeautyManager> QumoCaptureAndEncAdapter::beautyManagerWithControl(
    std::weak_ptr<ZoBeautyManagerTraitControl> control) {
  // The control goes in weakly while the manager comes back shared: a caller may keep the manager
  // longer than this adapter, but must keep the control alive itself.
  return module_->beautyManagerWithControl(std::move(control));
}
void QumoCaptureAndEncAdapter::setWatermarkNormalization(ZoRect rect) { module_->setWatermarkNormalization(rect); }
void QumoCaptureAndEncAdapter::setWatermark(std::shared_ptr<platform::Image> image) {
  module_->setWatermark(std::move(image));
}
// The block is moved on with all it captures, and nothing is answered here, so the caller learns
// of the result only through the block.
void QumoCaptureAndEncAdapter::snapshotFrom(uint32_t source, QumoSnapshotBlock completion) {
  module_->snapshotFrom(source, std::move(completion));
}
void QumoCaptureAndEncAdapter::notifyAppStateInBackground(bool background) {
  module_->notifyAppStateInBackground(background);
}

// ---- device manager ----

std::shared_ptr<platform::capture::CameraDevice> QumoCaptureAndEncAdapter::currentCamera() const {
  // The const covers the adapter's pointer, not the module behind it, so a const adapter still
  // hands out a camera that can be changed.
  return module_->currentCamera();
}

void QumoCaptureAndEncAdapter::setCurrentCamera(std::shared_ptr<platform::capture::CameraDevice> device) {
  module_->setCurrentCamera(std::move(device));
}

// The tests have their own start and stop calls, apart from startVideoCapture and
// startAudioRecord. No count is kept here: a repeated start or an unmatched stop goes to the
// module as it is.
void QumoCaptureAndEncAdapter::startVideoTest() { module_->startVideoTest(); }

void QumoCaptureAndEncAdapter::stopVideoTest() { module_->stopVideoTest(); }

void QumoCaptureAndEncAdapter::startAudioCaptureTest() { module_->startAudioCaptureTest(); }

void QumoCaptureAndEncAdapter::stopAudioCaptureTest() { module_->stopAudioCaptureTest(); }

// Application frames and the JSON commands' capture settings.
int32_t QumoCaptureAndEncAdapter::startCustomCapture() { return module_->startCustomCapture(); }
// No copy is made here; the frame must stay valid until the call returns.
void QumoCaptureAndEncAdapter::sendVideoFrame(const ZoSVFrame& frame) { module_->sendVideoFrame(frame); }
void QumoCaptureAndEncAdapter::setEnableCustomAudioCapture(bool enable) {
  module_->setEnableCustomAudioCapture(enable);
}
void QumoCaptureAndEncAdapter::setEnableCustomProcess(bool enable) { module_->setEnableCustomProcess(enable); }
void QumoCaptureAndEncAdapter::setAudioSampleRate(int32_t rate) { module_->setAudioSampleRate(rate); }
void QumoCaptureAndEncAdapter::setEnableSoftAEC(bool enable) { module_->setEnableSoftAEC(enable); }
void QumoCaptureAndEncAdapter::setEnableSoftANS(bool enable) { module_->setEnableSoftANS(enable); }
void QumoCaptureAndEncAdapter::setEnableSoftAGC(bool enable) { module_->setEnableSoftAGC(enable); }
void QumoCaptureAndEncAdapter::setCameraPreviewOrientation(int64_t orientation) {
  module_->setCameraPreviewOrientation(orientation);
}

// ---- custom rendering and pre-processing ----
void QumoCaptureAndEncAdapter::setCustomPreprocessDelegate(std::weak_ptr<ZoICustomPreprocessDelegate> delegate) {
  // Fills one of the three places that detachDelegates empties.
  module_->setCustomPreprocessDelegate(std::move(delegate));
}
void QumoCaptureAndEncAdapter::setCustomPreprocessFormat(int64_t format) { module_->setCustomPreprocessFormat(format); }
void QumoCaptureAndEncAdapter::setCustomRenderFormat(int64_t format) { module_->setCustomRenderFormat(format); }
std::shared_ptr<platform::PixelBuffer> QumoCaptureAndEncAdapter::createPixelBufferForEncodeFromBGRABuffer(
    const std::shared_ptr<platform::PixelBuffer>& bgra) {
  // The const covers the pointer, not the pixels, so the signature does not promise that the
  // source buffer stays untouched.
  return module_->createPixelBufferForEncodeFromBGRABuffer(bgra);
}

}  // namespace zomirel::api
