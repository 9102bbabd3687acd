// What the settings window asks of the engine: device lists and choices,
// volumes, the camera, microphone and speaker tests, the video encoder, QoS
// and stream preferences, and background music. The window reaches the
// engine only through this interface; QumoCloudSettingEngine is the one
// over the shared engine.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qumo/QumoCloudDef.h"

class QWidget;

struct QumoSettingDevice {
  QString deviceId;
  QString deviceName;
  bool operator==(const QumoSettingDevice& other) const { return deviceId == other.deviceId; }
};

enum class QumoDeviceKind { camera, mic, speaker };

class QumoSettingEngine {
 public:
  virtual ~QumoSettingEngine() = default;

  virtual std::vector<QumoSettingDevice> devices(QumoDeviceKind kind) = 0;
  virtual QumoSettingDevice currentDevice(QumoDeviceKind kind) = 0;
  virtual void setCurrentDevice(QumoDeviceKind kind, const QString& deviceId) = 0;
  // 0 to 100.
  virtual int32_t deviceVolume(QumoDeviceKind kind) = 0;
  virtual void setDeviceVolume(QumoDeviceKind kind, int32_t volume) = 0;

  virtual void startCameraDeviceTest(QWidget* view) = 0;
  virtual void stopCameraDeviceTest() = 0;
  // `onVolume` (0 to 100) every `intervalMs`, from an engine thread.
  virtual void startMicDeviceTest(int32_t intervalMs, std::function<void(int32_t volume)> onVolume) = 0;
  virtual void stopMicDeviceTest() = 0;
  // `onVolume` (0 to 255) per frame of the file, from an engine thread;
  // `last` on the file's last frame.
  virtual void startSpeakerDeviceTest(const QString& path,
                                      std::function<void(int32_t volume, bool last)> onVolume) = 0;
  virtual void stopSpeakerDeviceTest() = 0;

  virtual void setVideoEncoderParam(std::shared_ptr<zomirel::api::QumoVideoEncParam> param) = 0;
  virtual void enableEncSmallVideoStream(bool enable, std::shared_ptr<zomirel::api::QumoVideoEncParam> param) = 0;
  virtual void setPriorRemoteVideoStreamType(int64_t type) = 0;
  virtual void setNetworkQosParam(std::shared_ptr<zomirel::api::QumoNetworkQosParam> param) = 0;

  virtual void setBGMVolume(int32_t volume) = 0;
  virtual void setBGMPublishVolume(int32_t volume) = 0;
  virtual void setBGMPlayoutVolume(int32_t volume) = 0;
  virtual void playBGM(const QString& path) = 0;
  virtual void stopBGM() = 0;
};
