/*
 * Passes each audio engine operation on to the Apple device object. An operation asks Impl() for
 * the device, holds the returned pointer for the length of the call and tests it first. With no
 * device a setter or start does nothing, and a getter returns false, 0, null, an empty list or a
 * default device info. GetInstance makes one facade on first use and shares it, while CreateOn
 * hands the caller a facade to own. No settings are remembered here, so one made while there is no
 * device is lost rather than applied later.
 */
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDevice.h"

#include <atomic>
#include <utility>

#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "basic/thread/ZoCMutex.h"

namespace zomirel::audio {

namespace {

// Serialises creation of the instance; once the pointer below is published, GetInstance returns
// without taking this lock.
ZoCMutex g_audio_device_instance_mutex(false);
std::atomic<AudioDevice*> g_audio_device_instance{nullptr};

// Opens the base's protected constructors to this file. CreateOn needs that because
// std::make_unique constructs the object from outside the class, where a protected constructor
// can't be called.
class AppleAudioDevice final : public AudioDevice {
 public:
  AppleAudioDevice() = default;
  explicit AppleAudioDevice(std::shared_ptr<ZoCAudioDeviceAppleImpl> device) : AudioDevice(std::move(device)) {}
};

}  // namespace

AudioDevice::AudioDevice(std::shared_ptr<ZoCAudioDeviceAppleImpl> device) : bound_(std::move(device)) {}

// Returns a shared_ptr by value so that the device can't be destroyed in the middle of a forwarded
// call. The shared instance is asked for on each call and not cached; the result can be null, so
// callers must test it.
std::shared_ptr<ZoCAudioDeviceAppleImpl> AudioDevice::Impl() const {
  return bound_ ? bound_ : ZoCAudioDeviceAppleImpl::sharedInstance();
}

std::unique_ptr<AudioDevice> AudioDevice::CreateOn(std::shared_ptr<ZoCAudioDeviceAppleImpl> device) {
  // An empty bound_ means the shared device, so accepting null here would silently give the caller
  // a facade over that device instead of a separate one.
  if (!device) return nullptr;
  return std::make_unique<AppleAudioDevice>(std::move(device));
}

AudioDevice* AudioDevice::GetInstance() {
  // Acquire pairs with the release store below: a thread that sees the pointer also sees the fully
  // constructed object.
  AudioDevice* instance = g_audio_device_instance.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  g_audio_device_instance_mutex.lock();
  // Checked again under the lock. If threads A and B both read null above, A creates and stores
  // the object, and B then finds it here instead of making a second one. Relaxed is enough because
  // the mutex already orders the two.
  instance = g_audio_device_instance.load(std::memory_order_relaxed);
  if (instance == nullptr) {
    // Kept for the life of the process, as the engine expects.
    instance = new AppleAudioDevice();
    g_audio_device_instance.store(instance, std::memory_order_release);
  }
  g_audio_device_instance_mutex.unlock();
  return instance;
}

void AudioDevice::SetDataCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) {
  if (auto impl = Impl()) impl->setDataCaptureCallback(std::move(callback));
}
void AudioDevice::SetDataPlayCallback(std::weak_ptr<AudioDevicePlayCallback> callback) {
  if (auto impl = Impl()) impl->setDataPlayCallback(std::move(callback));
}
void AudioDevice::StartCapture(int32_t sample_rate, int32_t channels) {
  if (auto impl = Impl()) impl->startCapture(sample_rate, channels);
}
void AudioDevice::StopCapture() {
  if (auto impl = Impl()) impl->stopCapture();
}
void AudioDevice::PauseCapture() {
  if (auto impl = Impl()) impl->pauseCapture();
}
void AudioDevice::ResumeCapture() {
  if (auto impl = Impl()) impl->resumeCapture();
}
void AudioDevice::StartPlay() {
  if (auto impl = Impl()) impl->startPlay();
}
void AudioDevice::StopPlay() {
  if (auto impl = Impl()) impl->stopPlay();
}
// False means either that playout isn't started or that there is no device; the caller can't tell
// which.
bool AudioDevice::IsPlayStarted() {
  auto impl = Impl();
  return impl && impl->isPlayStarted();
}
bool AudioDevice::IsCaptureStarted() {
  auto impl = Impl();
  return impl && impl->isCaptureStarted();
}
void AudioDevice::EnableSync3A(bool enable) {
  if (auto impl = Impl()) impl->enableSync3A(enable);
}
void AudioDevice::EnableSoftAEC(int32_t level) {
  // The level is reduced to on or off: 0 and negative values switch the step off, and 3 has the
  // same effect as 1. AGC and ANS below follow the same rule.
  if (auto impl = Impl()) impl->enableSoftAEC(level >= 1);
}
void AudioDevice::EnableSoftAGC(int32_t level) {
  if (auto impl = Impl()) impl->enableSoftAGC(level >= 1);
}
void AudioDevice::EnableSoftANS(int32_t level) {
  if (auto impl = Impl()) impl->enableSoftANS(level >= 1);
}
void AudioDevice::StartSystemAudioLoopback(const std::string&) {
  if (auto impl = Impl()) impl->startSystemAudioLoopback();
}
void AudioDevice::StopSystemAudioLoopback() {
  if (auto impl = Impl()) impl->stopSystemAudioLoopback();
}
void AudioDevice::NotifyAudioPluginInstallStatus(int32_t status) {
  if (auto impl = Impl()) impl->notifyAudioPluginInstallStatus(status);
}
void AudioDevice::SetSystemLoopbackCaptureCallback(std::weak_ptr<AudioDeviceCapCallback> callback) {
  if (auto impl = Impl()) impl->setSystemLoopbackCaptureCallback(std::move(callback));
}
std::vector<_AudioDeviceInfo> AudioDevice::GetCaptureDeviceList() {
  auto impl = Impl();
  // The argument picks the direction: true lists capture devices, false (in GetPlayDeviceList)
  // lists playout devices.
  return impl ? impl->getAvailableDevices(true) : std::vector<_AudioDeviceInfo>();
}
int32_t AudioDevice::GetCaptureDeviceVolume() {
  auto impl = Impl();
  // A result of 0 can be a real volume or the lack of a device.
  return impl ? static_cast<int32_t>(impl->captureDeviceVolume()) : 0;
}
void AudioDevice::SetCaptureDeviceVolume(int32_t volume) {
  if (auto impl = Impl()) impl->setCaptureDeviceVolume(volume);
}
void AudioDevice::SwitchCaptureDevice(const _AudioDeviceInfo& device) {
  // Only device_id is used, so the other fields of the info needn't be filled in or up to date.
  if (auto impl = Impl()) impl->switchCaptureDevice(device.device_id);
}
_AudioDeviceInfo AudioDevice::GetActiveCaptureDevice() {
  auto impl = Impl();
  return impl ? impl->getActiveCaptureDevice() : _AudioDeviceInfo();
}
void AudioDevice::SetCaptureDeviceMuted(bool muted) {
  if (auto impl = Impl()) impl->setCaptureDeviceMuted(muted);
}
bool AudioDevice::IsCaptureDeviceMuted() {
  auto impl = Impl();
  return impl && impl->isCaptureDeviceMuted();
}
std::vector<_AudioDeviceInfo> AudioDevice::GetPlayDeviceList() {
  auto impl = Impl();
  return impl ? impl->getAvailableDevices(false) : std::vector<_AudioDeviceInfo>();
}
int32_t AudioDevice::GetPlayoutDeviceVolume() {
  auto impl = Impl();
  return impl ? static_cast<int32_t>(impl->playoutDeviceVolume()) : 0;
}
void AudioDevice::SetPlayoutDeviceVolume(int32_t volume) {
  if (auto impl = Impl()) impl->setPlayoutDeviceVolume(volume);
}
void AudioDevice::SwitchPlayDevice(const _AudioDeviceInfo& device) {
  if (auto impl = Impl()) impl->switchPlayDevice(device.device_id);
}
_AudioDeviceInfo AudioDevice::GetActivePlayDevice() {
  auto impl = Impl();
  return impl ? impl->getActivePlayDevice() : _AudioDeviceInfo();
}
void AudioDevice::SetPlayoutDeviceMuted(bool muted) {
  if (auto impl = Impl()) impl->setPlayoutDeviceMuted(muted);
}
bool AudioDevice::IsPlayoutDeviceMuted() {
  auto impl = Impl();
  return impl && impl->isPlayoutDeviceMuted();
}
void AudioDevice::SetPlayRoute(int32_t route) {
  if (auto impl = Impl()) impl->setPlayRoute(route);
}
void AudioDevice::SetSystemVolumeType(int32_t type) {
  if (auto impl = Impl()) impl->setSystemVolumeType(type);
}
int32_t AudioDevice::GetActivePlayDeviceState() {
  auto impl = Impl();
  return impl ? impl->getActivePlayDeviceState() : 0;
}
void AudioDevice::SetRemotePlaySourceNumber(int32_t count) {
  if (auto impl = Impl()) impl->setRemotePlaySoureceNumber(count);
}
// Forwards only. bound_ is kept, so the facade still refers to the same device afterwards.
void AudioDevice::Clean() {
  if (auto impl = Impl()) impl->clean();
}
std::unique_ptr<StatusBucket> AudioDevice::GetStatus(int32_t ignored) {
  auto impl = Impl();
  // Callers must check for null before reading the bucket.
  return impl ? impl->getStatus(ignored) : nullptr;
}

}  // namespace zomirel::audio
