// The settings window's engine calls over the shared engine: devices, device
// tests, music, encoder, stream and QoS choices.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>

#include "QumoSettingEngine.h"
#include "qumo/QumoCloud.h"

class QumoCloudSettingEngine : public QumoSettingEngine {
 public:
  explicit QumoCloudSettingEngine(std::shared_ptr<zomirel::api::QumoCloud> engine) : engine_(std::move(engine)) {}

  std::vector<QumoSettingDevice> devices(QumoDeviceKind kind) override;
  QumoSettingDevice currentDevice(QumoDeviceKind kind) override;
  void setCurrentDevice(QumoDeviceKind kind, const QString& deviceId) override;
  int32_t deviceVolume(QumoDeviceKind kind) override;
  void setDeviceVolume(QumoDeviceKind kind, int32_t volume) override;
  void startCameraDeviceTest(QWidget* view) override;
  void stopCameraDeviceTest() override;
  void startMicDeviceTest(int32_t intervalMs, std::function<void(int32_t)> onVolume) override;
  void stopMicDeviceTest() override;
  void startSpeakerDeviceTest(const QString& path, std::function<void(int32_t, bool)> onVolume) override;
  void stopSpeakerDeviceTest() override;
  void setVideoEncoderParam(std::shared_ptr<zomirel::api::QumoVideoEncParam> param) override;
  void enableEncSmallVideoStream(bool enable, std::shared_ptr<zomirel::api::QumoVideoEncParam> param) override;
  void setPriorRemoteVideoStreamType(int64_t type) override;
  void setNetworkQosParam(std::shared_ptr<zomirel::api::QumoNetworkQosParam> param) override;
  void setBGMVolume(int32_t volume) override;
  void setBGMPublishVolume(int32_t volume) override;
  void setBGMPlayoutVolume(int32_t volume) override;
  void playBGM(const QString& path) override;
  void stopBGM() override;

 private:
  std::shared_ptr<zomirel::api::QumoCloud> engine_;
  // The camera test's surface, owned by the preview area it lies over.
  QPointer<QWidget> cameraSurface_;
};
