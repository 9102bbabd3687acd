// The platform audio device: it owns the hardware manager with its units,
// the 3A post-processor and its strategy, the playout pre-processor and the
// capture guard, and runs the two audio roads between them.
//
// Capture road (capture I/O thread): unit -> hardware adapter -> this ->
// Ulvo3AProcessor (whose worker re-cuts and processes on its own queue) ->
// onSend3AProcessedData -> the engine's capture callback; the guard fills
// stalls with silence. Playout road (playout I/O thread): unit -> this ->
// AudioPlayPreprocessor, which pulls 10 ms pieces from the engine's play
// callback through this object; each piece is also the echo reference.
//
// State-changing operations run in order on the serial queue
// "com.kestrin.mirel.audio_device"; the I/O threads read the started and
// first-data flags without waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AProcessor.h"
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AStrategy.h"
#include "audio/ZoAudioEngine/audio_device_apple/AudioCaptureGuardCallbackAdapter.h"
#include "audio/ZoAudioEngine/audio_device_apple/AudioPlayPreprocessor.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareCallbackAdapter.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareDelegate.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareManager.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCaptureGuard.h"
#include "platform/DispatchQueue.h"

namespace zomirel::audio {

inline constexpr char kAudioDeviceQueueName[] = "com.kestrin.mirel.audio_device";

class ZoCAudioDeviceAppleImpl final : public AudioHardwareDelegate,
                                      public AudioCaptureGuardDelegate,
                                      public AudioPlayPreprocessedDelegate,
                                      public Ulvo3AProcessorDelegate,
                                      public std::enable_shared_from_this<ZoCAudioDeviceAppleImpl> {
 public:
  // The guard's settings on this device: a silent frame every 50 ms once
  // 150 ms passed without processed capture.
  static constexpr uint32_t kCaptureGuardIntervalMs = 50;
  static constexpr uint32_t kCaptureGuardThresholdMs = 150;

  // Every part made and wired; null when a queue cannot be started.
  static std::shared_ptr<ZoCAudioDeviceAppleImpl> Create();
  ~ZoCAudioDeviceAppleImpl() override;
  ZoCAudioDeviceAppleImpl(const ZoCAudioDeviceAppleImpl&) = delete;
  ZoCAudioDeviceAppleImpl& operator=(const ZoCAudioDeviceAppleImpl&) = delete;

  // Queued: they return before the work is done.
  void setDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback);
  void setDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback);
  void startCapture(int32_t sample_rate, int32_t channels);
  void stopCapture();
  void startPlay();
  void stopPlay();
  void enableSoftAEC(bool enable);
  void enableSoftAGC(bool enable);
  void enableSoftANS(bool enable);

  bool isCaptureStarted() const { return _isCaptureStarted.load(); }
  bool isPlayStarted() const { return _isPlayStarted.load(); }
  Ulvo3AStrategyResult getUlvo3AStrategyResult();

  // Waits until the device queue and then the 3A worker have run what was
  // queued before the call; false after `limit`.
  bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  HardwareManager& hardwareManager() { return *_hardwareManager; }
  AudioDeviceCaptureGuard& captureGuard() { return *_captureGuard; }
  Ulvo3AProcessor& capturePostprocessor() { return *_capturePostprocessor; }

  // AudioHardwareDelegate.
  void onCaptureData(AudioFrame* frame) override;
  void onGetDatatoPlay(AudioFrame* frame) override;
  void onAudioUnitEvent(const DeviceErrorApple& event) override;
  void onAudioUnitError(const DeviceErrorApple& error) override;
  void onChangeNewCaptureHardwareSuccessfully(const Hardware& hardware) override;
  void onChangePlayHardwareSuccessfully(const Hardware& hardware) override;
  void onHardwarePluggedIn(const Hardware& hardware) override;
  void onHardwarePluggedOut(const Hardware& hardware) override;
  // AudioCaptureGuardDelegate.
  void onCaptureGuardAudioData(AudioFrame* frame) override;
  // AudioPlayPreprocessedDelegate.
  void onGetDataToPlayPreprocess(AudioFrame* frame) override;
  bool onGetVOIPModeState() override { return false; }
  // Ulvo3AProcessorDelegate.
  Ulvo3AStrategyResult onGet3AStrategy() override;
  void onSend3AProcessedData(AudioFrame* frame) override;

 private:
  ZoCAudioDeviceAppleImpl() = default;
  bool Init();

  DeviceErrorApple startCaptureInternal(int32_t sample_rate, int32_t channels);
  DeviceErrorApple stopCaptureInternal();
  DeviceErrorApple startPlayInternal();
  DeviceErrorApple stopPlayInternal();
  void captureStartSuccessfully();
  void startCaptureGuard();
  Ulvo3AStrategyFactors getUlvo3AStrategyFactors();
  std::shared_ptr<AudioDeviceCapCallback> CaptureCallback();
  std::shared_ptr<AudioDevicePlayCallback> PlayCallback();
  std::shared_ptr<AudioPlayPreprocessor> PlayPreprocessor();

  std::unique_ptr<HardwareManager> _hardwareManager;
  std::unique_ptr<AudioDeviceCaptureGuard> _captureGuard;
  // The callbacks and the pre-processor are replaced on the queue and read
  // on the I/O threads.
  std::mutex _callbacksMutex;
  std::weak_ptr<AudioDeviceCapCallback> _dataCaptureCallback;
  std::weak_ptr<AudioDevicePlayCallback> _dataPlayCallback;
  std::shared_ptr<AudioPlayPreprocessor> _playPreprocessor;
  std::atomic<bool> _isCaptureStarted{false};
  std::atomic<bool> _isPlayStarted{false};
  std::atomic<bool> _isFirstDataCaptured{false};
  std::atomic<bool> _isFirstDataPlayed{false};
  std::shared_ptr<platform::DispatchQueue> _operationsQueue;
  uint64_t _startCaptureTime = 0;
  std::shared_ptr<AudioHardwareCallbackAdapter> _audioHardwareCallbackAdapter;
  std::shared_ptr<Ulvo3AProcessor> _capturePostprocessor;
  std::shared_ptr<AudioCaptureGuardCallbackAdapter> _audioCaptureGuardCallbackAdapter;
  std::unique_ptr<Ulvo3AStrategy> _Ulvo3AStrategy;
  DataBasicDescription _captureDataDescription;
};

}  // namespace zomirel::audio
