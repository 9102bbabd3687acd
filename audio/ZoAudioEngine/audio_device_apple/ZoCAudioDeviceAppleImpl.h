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
// first-data flags without waiting for it. The device also owns the
// observers of the system's devices, the system-audio loopback (on the same
// queue), the loop-health monitors, the capture energy meter and the status
// record that getStatus reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AProcessor.h"
#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3AStrategy.h"
#include "audio/ZoAudioEngine/audio_device_apple/AudioCaptureGuardCallbackAdapter.h"
#include "audio/ZoAudioEngine/audio_device_apple/AudioPlayPreprocessor.h"
#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioSystemSoundManager.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsLifelongObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareSystemNotificationsObserver.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareCallbackAdapter.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareDelegate.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareManager.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCaptureGuard.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceInfo.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceStatistics.h"
#include "audio/ZoAudioEngine/core/AudioDevice/LoopHealthMonitor.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"
#include "basic/module/status_bucket.h"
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

  // Codes and texts the device reports.
  static constexpr int32_t kErrorNoMicrophonePermission = -1317;
  static constexpr int32_t kWarningPauseCaptureFailed = 10053;

  // The process's device, made on first use with every part wired; null
  // when a queue cannot be started.
  static std::shared_ptr<ZoCAudioDeviceAppleImpl> sharedInstance();
  // Drops the process's device (its threads are joined once the last
  // holder lets go), so that the next sharedInstance makes a new one on the
  // backend installed then.
  static void ResetSharedInstanceForTesting();
  // The end of the process's device: it is taken out of use (sharedInstance
  // answers null from then on) and, in the process that made it, stopped
  // and its threads joined once the last holder lets go. Runs at exit after
  // the engine stopped using the device; a process may call it earlier.
  static void ShutdownSharedInstance();
  // Makes sure that ShutdownSharedInstance runs at exit. Handlers at exit run
  // in the reverse order of this call: whoever needs the device in its own
  // handler calls this first.
  static void ShutdownSharedInstanceAtExit();
  // A device of its own, as sharedInstance makes it.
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
  void pauseCapture();
  void resumeCapture();
  void enableSoftAEC(bool enable);
  void enableSoftAGC(bool enable);
  void enableSoftANS(bool enable);
  void enableSync3A(bool enable);
  void setPlayRoute(int32_t route);
  void setSystemVolumeType(int32_t type);
  // 0..100.
  void setCaptureDeviceVolume(int64_t volume);
  void setPlayoutDeviceVolume(int64_t volume);
  void setCaptureDeviceMuted(bool muted);
  void setPlayoutDeviceMuted(bool muted);
  void switchCaptureDevice(int32_t device_id);
  void switchPlayDevice(int32_t device_id);
  void setCaptureAndPlayDurationFactor(float factor);
  void setIsEarMonitoringEnabled(bool enabled);

  // On the caller's thread.
  bool isCaptureStarted() const { return _isCaptureStarted.load(); }
  bool isPlayStarted() const { return _isPlayStarted.load(); }
  int64_t captureDeviceVolume();
  int64_t playoutDeviceVolume();
  bool isCaptureDeviceMuted();
  bool isPlayoutDeviceMuted();
  _AudioDeviceInfo getActiveCaptureDevice();
  _AudioDeviceInfo getActivePlayDevice();
  // Capture (true) or play devices, the loopback driver's left out; index
  // counts within the list.
  std::vector<_AudioDeviceInfo> getAvailableDevices(bool capture);
  int32_t getActivePlayDeviceState() { return 0; }
  // A new snapshot of the device's status; the caller owns it.
  std::unique_ptr<StatusBucket> getStatus(int32_t ignored);
  void clean() {}
  void setRemotePlaySoureceNumber(int32_t) {}
  void enableInactivateAudioSession(bool) {}
  void muteCapture(bool muted);

  // System-audio loopback, handed to the loopback manager as they come.
  void setSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback);
  void startSystemAudioLoopback();
  void stopSystemAudioLoopback();
  void notifyAudioPluginInstallStatus(int32_t status);
  ZoCAudioSystemSoundManager& systemSoundManager() { return *_audioSystemLoopBack; }

  Ulvo3AStrategyResult getUlvo3AStrategyResult();

  // Waits until the device queue and then the 3A worker have run what was
  // queued before the call; false after `limit` (each), with the one that
  // had not in `*late`.
  bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10), std::string* late = nullptr);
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

  void startCaptureAuthorized(int32_t sample_rate, int32_t channels);
  void reportNoMicrophonePermission();
  DeviceErrorApple startCaptureInternal(int32_t sample_rate, int32_t channels);
  DeviceErrorApple stopCaptureInternal();
  DeviceErrorApple startPlayInternal();
  DeviceErrorApple stopPlayInternal();
  void captureStartSuccessfully();
  void reportFirstPlayedData();
  void startCaptureGuard();
  void monitorCaptureLoopHealth(const AudioFrame* frame);
  void monitorPlayLoopHealth(const AudioFrame* frame);
  std::string getAPPStates();
  bool isInterrupted() const;
  bool isInBackground() const;
  bool isOtherAPPPlaying() const;
  bool isUsingHeadset() const;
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
  std::unique_ptr<AudioDeviceStatistics> _statistics;
  // Made before a unit starts and dropped after it stopped, so the I/O
  // thread that uses one never sees it change.
  std::unique_ptr<LoopHealthMonitor> _captureLoopHealthMonitor;
  std::unique_ptr<LoopHealthMonitor> _playLoopHealthMonitor;
  ZoCVolumeLevelS16 _captureEnergy;  // capture I/O thread; reset once capture stopped
  bool _isEarMonitoringEnabled = false;
  std::shared_ptr<AudioHardwareSystemNotificationsLifelongObserver> _hardwareLifelongObserver;
  std::shared_ptr<AudioHardwareSystemNotificationsObserver> _hardwareObserver;
  std::shared_ptr<ZoCAudioSystemSoundManager> _audioSystemLoopBack;
};

}  // namespace zomirel::audio
