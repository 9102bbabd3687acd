// System-audio loopback as the device sees it: starts and stops the
// recorder on a queue (the device's own), follows the default output while
// it runs, polls the virtual output's volume every 2 seconds and hands the
// captured stereo frames to the engine's loopback callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareCallbackAdapter.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareDelegate.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwarePropertyObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/MAC/SystemSoundRecorderMAC.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "platform/DispatchQueue.h"

namespace zomirel::audio {

inline constexpr char kSystemSoundQueueName[] = "com.kestrin.mirel.audio_system_sound";

class ZoCAudioSystemSoundManager final : public AudioHardwareDelegate,
                                         public std::enable_shared_from_this<ZoCAudioSystemSoundManager> {
 public:
  static constexpr int64_t kVolumePollMs = 2000;
  static constexpr int32_t kUnreadableVolume = 100;

  // On a queue of its own; null when it cannot be started.
  static std::shared_ptr<ZoCAudioSystemSoundManager> Create();
  // Work runs on `queue`.
  static std::shared_ptr<ZoCAudioSystemSoundManager> CreateWithQueue(std::shared_ptr<platform::DispatchQueue> queue);
  ~ZoCAudioSystemSoundManager() override;
  ZoCAudioSystemSoundManager(const ZoCAudioSystemSoundManager&) = delete;
  ZoCAudioSystemSoundManager& operator=(const ZoCAudioSystemSoundManager&) = delete;

  // Queued.
  void setSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback);
  void startSystemAudioLoopback();
  void stopSystemAudioLoopback();
  // Status 1 (the driver was already installed) saves the default output's
  // mute state before the virtual device replaces it.
  void notifyAudioPluginInstallStatus(int32_t status);
  void onSystemDefaultOutputDeviceChanged();
  void onVirtualDeviceSampleChanged();

  int32_t getCurrentCaptureVolume();
  bool isCapturing() const { return _sound_recorder->IsCapturing(); }
  SystemSoundRecorderMAC& recorder() { return *_sound_recorder; }

  // AudioHardwareDelegate: only captured frames matter here.
  void onCaptureData(AudioFrame* frame) override;
  void onGetDatatoPlay(AudioFrame*) override {}
  void onAudioUnitEvent(const DeviceErrorApple&) override {}
  void onAudioUnitError(const DeviceErrorApple&) override {}
  void onChangeNewCaptureHardwareSuccessfully(const Hardware&) override {}
  void onChangePlayHardwareSuccessfully(const Hardware&) override {}
  void onHardwarePluggedIn(const Hardware&) override {}
  void onHardwarePluggedOut(const Hardware&) override {}

 private:
  explicit ZoCAudioSystemSoundManager(std::shared_ptr<platform::DispatchQueue> queue);
  void Init();
  void StartInternal();
  void StopInternal();
  void PollVolume();

  std::unique_ptr<SystemSoundRecorderMAC> _sound_recorder;
  std::mutex _callbackMutex;  // the callback is written on the queue, read on the I/O thread
  std::weak_ptr<AudioDeviceCapCallback> _capture_callback;
  int32_t _captureVolume = 0;
  std::shared_ptr<platform::DispatchQueue> _operationsQueue;
  std::shared_ptr<AudioHardwareCallbackAdapter> _recorderCallbackAdapter;
  std::unique_ptr<AudioHardwarePropertyObserver> _outputDeviceListener;
  std::shared_ptr<platform::DispatchTimer> _volumeObserver;
};

}  // namespace zomirel::audio
