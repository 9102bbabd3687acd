// The one object through which the audio engine drives the platform audio
// device. It holds nothing: every operation fetches the process's device
// (ZoCAudioDeviceAppleImpl::sharedInstance) and forwards to it. Setters and
// starts return before the device's queue has done the work; getters read
// the device on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceInfo.h"
#include "basic/module/status_bucket.h"

namespace zomirel::audio {

class ZoCAudioDeviceAppleImpl;

class AudioDevice {
 public:
  // The process-wide facade, made on first use and kept for the process.
  static AudioDevice* GetInstance();
  // A facade over a device object of its own rather than the process's:
  // two clients of one process on different devices (the two-member tests
  // and benchmark). Null for a null device.
  static std::unique_ptr<AudioDevice> CreateOn(std::shared_ptr<ZoCAudioDeviceAppleImpl> device);

  virtual ~AudioDevice() = default;

  virtual void SetDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback);
  virtual void SetDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback);
  virtual int32_t Init() { return 0; }
  virtual void Uninit() {}
  virtual void StartCapture(int32_t sample_rate, int32_t channels);
  virtual void StopCapture();
  virtual void PauseCapture();
  virtual void ResumeCapture();
  virtual void StartPlay();
  virtual void StopPlay();
  virtual bool IsPlayStarted();
  virtual bool IsCaptureStarted();
  virtual void ReservedCaptureOperation() {}
  virtual void EnableAutoRestart(bool) {}
  virtual void SetAutoRestartInterval(uint32_t) {}
  // The service's switch for the synchronous 3A step's default with a
  // headset.
  virtual void EnableSync3A(bool enable);
  // A level of 1 or more switches the step on.
  virtual void EnableSoftAEC(int32_t level);
  virtual void EnableSoftAGC(int32_t level);
  virtual void EnableSoftANS(int32_t level);
  // The device name is not used: the loopback driver's device is the one.
  virtual void StartSystemAudioLoopback(const std::string& device_name);
  virtual void StopSystemAudioLoopback();
  virtual void ReservedLoopbackOperation() {}
  virtual void NotifyAudioPluginInstallStatus(int32_t status);
  virtual void SetSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback);
  virtual std::vector<_AudioDeviceInfo> GetCaptureDeviceList();
  virtual int32_t GetCaptureDeviceVolume();
  virtual void SetCaptureDeviceVolume(int32_t volume);
  virtual int32_t ReservedCaptureQuery() { return 0; }
  virtual void SwitchCaptureDevice(const _AudioDeviceInfo& device);
  virtual _AudioDeviceInfo GetActiveCaptureDevice();
  virtual void SetCaptureDeviceMuted(bool muted);
  virtual bool IsCaptureDeviceMuted();
  virtual void ReservedEarMonitoringOperation() {}
  virtual void SetEarMonitoringVolume(int32_t) {}
  virtual std::vector<_AudioDeviceInfo> GetPlayDeviceList();
  virtual int32_t GetPlayoutDeviceVolume();
  virtual void SetPlayoutDeviceVolume(int32_t volume);
  virtual int32_t ReservedPlayoutQuery() { return 0; }
  virtual void SwitchPlayDevice(const _AudioDeviceInfo& device);
  virtual _AudioDeviceInfo GetActivePlayDevice();
  virtual void SetPlayoutDeviceMuted(bool muted);
  virtual bool IsPlayoutDeviceMuted();
  virtual void SetPlayRoute(int32_t route);
  virtual void SetSystemVolumeType(int32_t type);
  virtual void SetPlayoutDeviceType(int32_t) {}
  virtual int32_t GetActivePlayDeviceState();
  virtual void SetRemotePlaySourceNumber(int32_t count);
  virtual void Clean();
  // The number is not used. Null when there is no device.
  virtual std::unique_ptr<StatusBucket> GetStatus(int32_t ignored);
  virtual int32_t ReservedStatusQuery() { return 0; }
  virtual int32_t ReservedDeviceQuery() { return 0; }

 protected:
  AudioDevice() = default;
  explicit AudioDevice(std::shared_ptr<ZoCAudioDeviceAppleImpl> device);

 private:
  std::shared_ptr<ZoCAudioDeviceAppleImpl> Impl() const;

  // Empty: the process's device.
  std::shared_ptr<ZoCAudioDeviceAppleImpl> bound_;
};

}  // namespace zomirel::audio
