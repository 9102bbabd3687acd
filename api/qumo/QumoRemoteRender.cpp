/*
 * Forwards the engine's remote-stream calls to one render-and-decode module, so that the engine
 * depends only on ZoIRemoteRender. The adapter neither switches threads nor locks, so the
 * threading rules of the interface fall on the caller. The module is fixed at construction and is
 * the only state; return values come back from it unchanged.
 */
#include "api/qumo/QumoRemoteRender.h"

#include <utility>

#include "api/common/ZoCRenderAndDec.h"

namespace zomirel::api {

// `module` must not be null, since the calls below use it unchecked. The adapter shares ownership
// and does not stop the module when destroyed, so playback is ended by an explicit stop().
QumoRenderAndDecAdapter::QumoRenderAndDecAdapter(std::shared_ptr<ZoCRenderAndDec> module)
    : module_(std::move(module)) {}

void QumoRenderAndDecAdapter::setID(const std::string& id) { module_->setID(id); }
void QumoRenderAndDecAdapter::setStreamType(int32_t type) { module_->setStreamType(type); }
int32_t QumoRenderAndDecAdapter::streamType() const { return module_->streamType(); }
void QumoRenderAndDecAdapter::setStreamFormat(int32_t format) { module_->setStreamFormat(format); }
void QumoRenderAndDecAdapter::setSessionId(int64_t id) { module_->setSessionId(id); }
// Pairs with stop(), which also ends the audio; startVideo() and stopVideo() touch decoding alone,
// which lets a stream switch leave the sound running.
int32_t QumoRenderAndDecAdapter::startForRealTimePlay(bool realtime) { return module_->startForRealTimePlay(realtime); }
void QumoRenderAndDecAdapter::startVideo() { module_->startVideo(); }
bool QumoRenderAndDecAdapter::isPlaying() const { return module_->isPlaying(); }
void QumoRenderAndDecAdapter::stop() { module_->stop(); }
void QumoRenderAndDecAdapter::renderToView(const std::shared_ptr<platform::View>& container, int64_t index) {
  module_->renderToView(container, index);
}
void QumoRenderAndDecAdapter::removeRender() { module_->removeRender(); }
void QumoRenderAndDecAdapter::setMuteInSpeaker(bool mute) { module_->setMuteInSpeaker(mute); }
void QumoRenderAndDecAdapter::setVolume(int32_t volume) { module_->setVolume(volume); }
void QumoRenderAndDecAdapter::resetPeriodStatistics() { module_->resetPeriodStatistics(); }
void QumoRenderAndDecAdapter::resetPeriodFeelingStatistics() { module_->resetPeriodFeelingStatistics(); }
void QumoRenderAndDecAdapter::enableReport(bool enable) { module_->enableReport(enable); }
void QumoRenderAndDecAdapter::setRenderMode(int64_t mode) { module_->setRenderMode(mode); }
void QumoRenderAndDecAdapter::setRotation(int64_t rotation) { module_->setRotation(rotation); }
void QumoRenderAndDecAdapter::enableMirror(bool mirror) { module_->enableMirror(mirror); }
void QumoRenderAndDecAdapter::stopVideo() { module_->stopVideo(); }
void QumoRenderAndDecAdapter::setVideoBlockThreshold(int32_t ms) { module_->setVideoBlockThreshold(ms); }
void QumoRenderAndDecAdapter::updateLoadInfo() { module_->updateLoadInfo(); }
uint32_t QumoRenderAndDecAdapter::volumeLevel() { return module_->volumeLevel(); }
// The delegates in this class are passed as weak pointers, so setting one does not keep it alive;
// its owner must.
void QumoRenderAndDecAdapter::setDelegate(std::weak_ptr<ZoIRenderAndDecDelegate> delegate) {
  module_->setDelegate(std::move(delegate));
}

// Needed although the interface has a default body: that default drops the delegate, and the
// module's events would then reach nobody.
void QumoRenderAndDecAdapter::setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) {
  module_->setNotifyDelegate(std::move(delegate));
}
// Replaces the interface's default, which answers null at once. The completion is moved on, so
// from here the module alone is responsible for calling it.
void QumoRenderAndDecAdapter::snapshotFrom(uint32_t source, QumoSnapshotBlock completion) {
  module_->snapshotFrom(source, std::move(completion));
}

void QumoRenderAndDecAdapter::setCustomRenderDelegate(std::weak_ptr<ZoICustomRenderDelegate> delegate) {
  module_->setCustomRenderDelegate(std::move(delegate));
}

// Expects the module's own numbering (1 NV12, 2 I420); no translation from the public formats
// happens here.
void QumoRenderAndDecAdapter::setPixelFormat(int64_t format) { module_->setPixelFormat(format); }

void QumoRenderAndDecAdapter::setAudioPlayDataDelegate(std::weak_ptr<ZoIAudioPlayDataDelegate> delegate) {
  module_->setAudioPlayDataDelegate(std::move(delegate));
}

}  // namespace zomirel::api
