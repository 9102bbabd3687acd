#include "QumoCloudSettingEngine.h"

#include <QtDebug>

namespace {
void Unavailable(const char* call) { qWarning("QumoCloud offers no %s in this build: ignored", call); }
}  // namespace

std::vector<QumoSettingDevice> QumoCloudSettingEngine::devices(QumoDeviceKind) {
  Unavailable("device list");
  return {};
}
QumoSettingDevice QumoCloudSettingEngine::currentDevice(QumoDeviceKind) { return {}; }
void QumoCloudSettingEngine::setCurrentDevice(QumoDeviceKind, const QString&) { Unavailable("setCurrentDevice"); }
int32_t QumoCloudSettingEngine::deviceVolume(QumoDeviceKind) { return 0; }
void QumoCloudSettingEngine::setDeviceVolume(QumoDeviceKind, int32_t) { Unavailable("setCurrentDeviceVolume"); }
void QumoCloudSettingEngine::startCameraDeviceTest(QWidget*) { Unavailable("startCameraDeviceTest"); }
void QumoCloudSettingEngine::stopCameraDeviceTest() {}
void QumoCloudSettingEngine::startMicDeviceTest(int32_t, std::function<void(int32_t)>) {
  Unavailable("startMicDeviceTest");
}
void QumoCloudSettingEngine::stopMicDeviceTest() {}
void QumoCloudSettingEngine::startSpeakerDeviceTest(const QString&, std::function<void(int32_t, bool)>) {
  Unavailable("startSpeakerDeviceTest");
}
void QumoCloudSettingEngine::stopSpeakerDeviceTest() {}
void QumoCloudSettingEngine::setVideoEncoderParam(std::shared_ptr<zomirel::api::QumoVideoEncParam>) {
  Unavailable("setVideoEncoderParam");
}
void QumoCloudSettingEngine::enableEncSmallVideoStream(bool, std::shared_ptr<zomirel::api::QumoVideoEncParam>) {
  Unavailable("enableEncSmallVideoStream");
}
void QumoCloudSettingEngine::setPriorRemoteVideoStreamType(int64_t) { Unavailable("setPriorRemoteVideoStreamType"); }
void QumoCloudSettingEngine::setNetworkQosParam(std::shared_ptr<zomirel::api::QumoNetworkQosParam>) {
  Unavailable("setNetworkQosParam");
}
// Background music: the engine's one music, with callbacks that do nothing.
void QumoCloudSettingEngine::setBGMVolume(int32_t volume) {
  if (engine_) engine_->setBGMVolume(volume);
}
void QumoCloudSettingEngine::setBGMPublishVolume(int32_t volume) {
  if (engine_) engine_->setBGMPublishVolume(volume);
}
void QumoCloudSettingEngine::setBGMPlayoutVolume(int32_t volume) {
  if (engine_) engine_->setBGMPlayoutVolume(volume);
}
void QumoCloudSettingEngine::playBGM(const QString& path) {
  if (engine_) engine_->playBGM(path.toStdString(), nullptr, nullptr, nullptr);
}
void QumoCloudSettingEngine::stopBGM() {
  if (engine_) engine_->stopBGM();
}
