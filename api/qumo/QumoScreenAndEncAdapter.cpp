/*
 * Passes the calls of the engine's screen-share interface on to the screen module the adapter was
 * built with. The adapter keeps no settings of its own: its one piece of state is the shared
 * pointer to the module, so a value set here is at once the module's, and a caller that goes
 * straight to the module sees the same share. Nothing is checked, reordered or moved to another
 * thread on the way, so ranges, call order and threading are whatever the module makes of them.
 * Only the detaching of delegates is more than a single forwarded call.
 */
#include "api/qumo/QumoScreenAndEncAdapter.h"

#include <utility>

#include "api/common/ZoCScreenAndEnc.h"

namespace zomirel::api {

// The module must not be null: it is stored unchecked and each method below dereferences it.
QumoScreenAndEncAdapter::QumoScreenAndEncAdapter(std::shared_ptr<ZoCScreenAndEnc> module)
    : module_(std::move(module)) {}

// The delegate travels as a weak pointer, so neither this call nor the adapter keeps it alive; its
// owner has to hold it for as long as it wants to be told.
void QumoScreenAndEncAdapter::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  module_->setNotifyDelegate(std::move(delegate));
}

// Clears both receivers, the one for captured and encoded output and the one for notifications. It
// does not stop the share, which takes a stopVideoCapture of its own.
void QumoScreenAndEncAdapter::detachDelegates() {
  // Empty braces make an empty weak pointer, which can never be locked to a receiver.
  module_->setDelegate({});
  module_->setNotifyDelegate({});
}

// The type-erased token is moved into the module and no copy stays here, so how long the token
// lives is decided by the module alone.
void QumoScreenAndEncAdapter::holdUntilEnd(std::shared_ptr<void> token) {
  module_->setLifetimeToken(std::move(token));
}

void QumoScreenAndEncAdapter::stopVideoCapture() { module_->stopVideoCapture(); }
void QumoScreenAndEncAdapter::lockOutput(bool lock) { module_->lockOutput(lock); }
void QumoScreenAndEncAdapter::setVideoSize(ZoSize size) { module_->setVideoSize(size); }
void QumoScreenAndEncAdapter::setVideoFPS(int32_t fps) { module_->setVideoFPS(fps); }
void QumoScreenAndEncAdapter::setVideoBitrate(int64_t kbps) { module_->setVideoBitrate(kbps); }
void QumoScreenAndEncAdapter::setRcMethod(int32_t method) { module_->setRcMethod(method); }
void QumoScreenAndEncAdapter::setID(const std::string& id) { module_->setID(id); }
void QumoScreenAndEncAdapter::setStreamType(int32_t type) { module_->setStreamType(type); }
void QumoScreenAndEncAdapter::setIsAnnexB(bool annexB) { module_->setIsAnnexB(annexB); }
void QumoScreenAndEncAdapter::setDelegate(std::weak_ptr<ZoICaptureAndEncDelegate> delegate) {
  module_->setDelegate(std::move(delegate));
}
void QumoScreenAndEncAdapter::setEnableVideoHWAcceleration(bool enable) {
  module_->setEnableVideoHWAcceleration(enable);
}
void QumoScreenAndEncAdapter::setEnableRPS(bool enable) { module_->setEnableRPS(enable); }
void QumoScreenAndEncAdapter::setRenderMode(int64_t mode) { module_->setRenderMode(mode); }
void QumoScreenAndEncAdapter::setVideoEncodeGop(int64_t seconds) { module_->setVideoEncodeGop(seconds); }
void QumoScreenAndEncAdapter::setRealtimeMode(bool realtime) { module_->setRealtimeMode(realtime); }
void QumoScreenAndEncAdapter::setVideoInputSource(int64_t source) { module_->setVideoInputSource(source); }
void QumoScreenAndEncAdapter::setDisplayID(int64_t id) { module_->setDisplayID(id); }
void QumoScreenAndEncAdapter::setCropRect(ZoRect rect) { module_->setCropRect(rect); }
void QumoScreenAndEncAdapter::setCapturesCursor(bool captures) { module_->setCapturesCursor(captures); }
void QumoScreenAndEncAdapter::setHighlight(bool highlight) { module_->setHighlight(highlight); }
void QumoScreenAndEncAdapter::addExcludedWindow(int64_t id) { module_->addExcludedWindow(id); }
void QumoScreenAndEncAdapter::removeExcludedWindow(int64_t id) { module_->removeExcludedWindow(id); }
void QumoScreenAndEncAdapter::removeAllExcludedWindows() { module_->removeAllExcludedWindows(); }
void QumoScreenAndEncAdapter::addIncludedShareWindow(int64_t id) { module_->addIncludedShareWindow(id); }
void QumoScreenAndEncAdapter::removeIncludedShareWindow(int64_t id) { module_->removeIncludedShareWindow(id); }
void QumoScreenAndEncAdapter::removeAllIncludedShareWindows() { module_->removeAllIncludedShareWindows(); }
void QumoScreenAndEncAdapter::startVideoCapture() { module_->startVideoCapture(); }
void QumoScreenAndEncAdapter::pauseCapture() { module_->pauseCapture(); }
void QumoScreenAndEncAdapter::resumeCapture() { module_->resumeCapture(); }
void QumoScreenAndEncAdapter::restartIDR() { module_->restartIDR(); }
// The container is passed by reference without taking a share in it, unlike the image and the
// completion below, which are taken by value and moved on.
void QumoScreenAndEncAdapter::setRenderContainerView(const std::shared_ptr<platform::View>& container) {
  module_->setRenderContainerView(container);
}

void QumoScreenAndEncAdapter::setCustomRenderFormat(int64_t format) { module_->setCustomRenderFormat(format); }

void QumoScreenAndEncAdapter::setWatermarkNormalization(ZoRect rect) { module_->setWatermarkNormalization(rect); }
void QumoScreenAndEncAdapter::setWatermark(std::shared_ptr<platform::Image> image) {
  module_->setWatermark(std::move(image));
}
// The completion is moved, so the adapter cannot call it itself; an answer can only come from the
// module.
void QumoScreenAndEncAdapter::snapshotFrom(uint32_t source, QumoSnapshotBlock completion) {
  module_->snapshotFrom(source, std::move(completion));
}

}  // namespace zomirel::api
