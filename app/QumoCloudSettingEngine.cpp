#include "QumoCloudSettingEngine.h"

#include <QLayout>
#include <QVBoxLayout>

#include "qumo/QumoQtRenderView.h"

// ---- devices, device tests and encoder choices: the engine's public calls ----

namespace {

QumoSettingDevice FromEngine(const zomirel::api::ZoMediaDeviceInfo& info) {
  return {QString::fromStdString(info.deviceId), QString::fromStdString(info.deviceName)};
}

int32_t VolumeFromEngine(float volume) {
  if (!(volume > 0)) return 0;
  return volume >= 100 ? 100 : static_cast<int32_t>(volume);
}

}  // namespace

std::vector<QumoSettingDevice> QumoCloudSettingEngine::devices(QumoDeviceKind kind) {
  if (!engine_) return {};
  std::vector<zomirel::api::ZoMediaDeviceInfo> list;
  switch (kind) {
    case QumoDeviceKind::camera:
      list = engine_->getCameraDevicesList();
      break;
    case QumoDeviceKind::mic:
      list = engine_->getMicDevicesList();
      break;
    case QumoDeviceKind::speaker:
      list = engine_->getSpeakerDevicesList();
      break;
  }
  std::vector<QumoSettingDevice> out;
  out.reserve(list.size());
  for (const auto& info : list) out.push_back(FromEngine(info));
  return out;
}

QumoSettingDevice QumoCloudSettingEngine::currentDevice(QumoDeviceKind kind) {
  if (!engine_) return {};
  switch (kind) {
    case QumoDeviceKind::camera:
      return FromEngine(engine_->getCurrentCameraDevice());
    case QumoDeviceKind::mic:
      return FromEngine(engine_->getCurrentMicDevice());
    case QumoDeviceKind::speaker:
      return FromEngine(engine_->getCurrentSpeakerDevice());
  }
  return {};
}

void QumoCloudSettingEngine::setCurrentDevice(QumoDeviceKind kind, const QString& deviceId) {
  if (!engine_) return;
  const std::string id = deviceId.toStdString();
  switch (kind) {
    case QumoDeviceKind::camera:
      engine_->setCurrentCameraDevice(id);
      break;
    case QumoDeviceKind::mic:
      engine_->setCurrentMicDevice(id);
      break;
    case QumoDeviceKind::speaker:
      engine_->setCurrentSpeakerDevice(id);
      break;
  }
}

int32_t QumoCloudSettingEngine::deviceVolume(QumoDeviceKind kind) {
  if (!engine_) return 0;
  if (kind == QumoDeviceKind::mic) return VolumeFromEngine(engine_->getCurrentMicDeviceVolume());
  if (kind == QumoDeviceKind::speaker) return VolumeFromEngine(engine_->getCurrentSpeakerDeviceVolume());
  return 0;
}

void QumoCloudSettingEngine::setDeviceVolume(QumoDeviceKind kind, int32_t volume) {
  if (!engine_) return;
  if (kind == QumoDeviceKind::mic) engine_->setCurrentMicDeviceVolume(volume);
  if (kind == QumoDeviceKind::speaker) engine_->setCurrentSpeakerDeviceVolume(volume);
}

// The camera's picture goes into a render surface laid over the window's
// preview area, made once for that area.
void QumoCloudSettingEngine::startCameraDeviceTest(QWidget* area) {
  if (!engine_ || !area) return;
  if (!cameraSurface_ || cameraSurface_->parentWidget() != area) {
    delete cameraSurface_.data();
    cameraSurface_ = zomirel::api::QumoCreateRenderSurface(area);
    QLayout* layout = area->layout();
    if (!layout) {
      layout = new QVBoxLayout(area);
      layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(cameraSurface_);
  }
  cameraSurface_->show();
  engine_->startCameraDeviceTestInView(zomirel::api::QumoRenderSurfaceView(cameraSurface_));
}
void QumoCloudSettingEngine::stopCameraDeviceTest() {
  if (engine_) engine_->stopCameraDeviceTest();
}

void QumoCloudSettingEngine::startMicDeviceTest(int32_t intervalMs, std::function<void(int32_t)> onVolume) {
  if (!engine_) return;
  if (!onVolume) {
    engine_->startMicDeviceTest(intervalMs, nullptr);
    return;
  }
  engine_->startMicDeviceTest(intervalMs, [onVolume = std::move(onVolume)](int64_t volume) {
    onVolume(static_cast<int32_t>(volume));
  });
}
void QumoCloudSettingEngine::stopMicDeviceTest() {
  if (engine_) engine_->stopMicDeviceTest();
}

void QumoCloudSettingEngine::startSpeakerDeviceTest(const QString& path, std::function<void(int32_t, bool)> onVolume) {
  if (!engine_) return;
  if (!onVolume) {
    engine_->startSpeakerDeviceTest(path.toStdString(), nullptr);
    return;
  }
  engine_->startSpeakerDeviceTest(path.toStdString(), [onVolume = std::move(onVolume)](int64_t volume, bool last) {
    onVolume(static_cast<int32_t>(volume), last);
  });
}
void QumoCloudSettingEngine::stopSpeakerDeviceTest() {
  if (engine_) engine_->stopSpeakerDeviceTest();
}

void QumoCloudSettingEngine::setVideoEncoderParam(std::shared_ptr<zomirel::api::QumoVideoEncParam> param) {
  if (engine_) engine_->setVideoEncoderParam(std::move(param));
}
void QumoCloudSettingEngine::enableEncSmallVideoStream(bool enable,
                                                       std::shared_ptr<zomirel::api::QumoVideoEncParam> param) {
  if (engine_) engine_->enableEncSmallVideoStream(enable, std::move(param));
}
void QumoCloudSettingEngine::setPriorRemoteVideoStreamType(int64_t type) {
  if (engine_) engine_->setPriorRemoteVideoStreamType(type);
}
void QumoCloudSettingEngine::setNetworkQosParam(std::shared_ptr<zomirel::api::QumoNetworkQosParam> param) {
  if (engine_) engine_->setNetworkQosParam(std::move(param));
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
