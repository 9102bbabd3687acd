/*
 * Passes each callback on in two steps, from the inner object to the adapter and from there to the
 * delegate. Both steps lock a weak pointer, and the strong reference lasts for the length of the
 * call, so neither target can be destroyed in the middle of it. Calls run on the caller's thread,
 * with no queue and no mutex, and the frame or hardware passes through unchanged.
 */
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareCallbackAdapter.h"

#include <utility>

namespace zomirel::audio {

HardwareCallbackImpl::HardwareCallbackImpl(std::weak_ptr<AudioHardwareCallbackAdapter> adapter)
    : adapter_(std::move(adapter)) {}

void HardwareCallbackImpl::OnAudioUnitCaptureData(AudioFrame* frame) {
  // The lock fails once the adapter's last owner has let go, even while its destructor is still
  // running. It does not help after that, because this object is destroyed together with the
  // adapter.
  if (auto adapter = adapter_.lock()) adapter->capturePortprocess(frame);
}

void HardwareCallbackImpl::OnAudioUnitPlayData(AudioFrame* frame) {
  // With the adapter gone nothing is written, and the frame keeps what the caller put in it.
  if (auto adapter = adapter_.lock()) adapter->getDataToPlay(frame);
}

void HardwareCallbackImpl::notifyAudioUnitEvent(const DeviceErrorApple& event) {
  if (auto adapter = adapter_.lock()) adapter->notifyAudioUnitEvent(event);
}

void HardwareCallbackImpl::notifyAudioUnitError(const DeviceErrorApple& error) {
  if (auto adapter = adapter_.lock()) adapter->notifyAudioUnitError(error);
}

void HardwareCallbackImpl::notifyInUseCaptureHardwareChangedSuccessfully(const Hardware& hardware) {
  if (auto adapter = adapter_.lock()) adapter->notifyInUseCaptureHardwareChangedSuccessfully(hardware);
}

void HardwareCallbackImpl::notifyInUsePlayHardwareChangedSuccessfully(const Hardware& hardware) {
  if (auto adapter = adapter_.lock()) adapter->notifyInUsePlayHardwareChangedSuccessfully(hardware);
}

void HardwareCallbackImpl::notifyHardwarePluggedIn(const Hardware& hardware) {
  if (auto adapter = adapter_.lock()) adapter->notifyHardwarePluggedIn(hardware);
}

void HardwareCallbackImpl::notifyHardwarePluggedOut(const Hardware& hardware) {
  if (auto adapter = adapter_.lock()) adapter->notifyHardwarePluggedOut(hardware);
}

std::shared_ptr<AudioHardwareCallbackAdapter> AudioHardwareCallbackAdapter::Create(
    std::weak_ptr<AudioHardwareDelegate> delegate) {
  // The constructor is private, which makes Create the one way in for outside code.
  std::shared_ptr<AudioHardwareCallbackAdapter> adapter(new AudioHardwareCallbackAdapter(std::move(delegate)));
  // Done as a second step because the inner object needs a weak pointer to an adapter that a
  // shared_ptr already owns. Until this line the getters would return null.
  adapter->callback_impl_ = std::make_unique<HardwareCallbackImpl>(adapter);
  return adapter;
}

AudioHardwareCallbackAdapter::AudioHardwareCallbackAdapter(std::weak_ptr<AudioHardwareDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void AudioHardwareCallbackAdapter::capturePortprocess(AudioFrame* frame) {
  // For the loopback manager this call leads to its onCaptureData, still on the thread that
  // delivered the frame.
  if (auto delegate = delegate_.lock()) delegate->onCaptureData(frame);
}

void AudioHardwareCallbackAdapter::getDataToPlay(AudioFrame* frame) {
  // Without a delegate the frame is left as it came, with no silence filled in.
  if (auto delegate = delegate_.lock()) delegate->onGetDatatoPlay(frame);
}

void AudioHardwareCallbackAdapter::notifyAudioUnitEvent(const DeviceErrorApple& event) {
  if (auto delegate = delegate_.lock()) delegate->onAudioUnitEvent(event);
}

void AudioHardwareCallbackAdapter::notifyAudioUnitError(const DeviceErrorApple& error) {
  if (auto delegate = delegate_.lock()) delegate->onAudioUnitError(error);
}

void AudioHardwareCallbackAdapter::notifyInUseCaptureHardwareChangedSuccessfully(const Hardware& hardware) {
  if (auto delegate = delegate_.lock()) delegate->onChangeNewCaptureHardwareSuccessfully(hardware);
}

void AudioHardwareCallbackAdapter::notifyInUsePlayHardwareChangedSuccessfully(const Hardware& hardware) {
  if (auto delegate = delegate_.lock()) delegate->onChangePlayHardwareSuccessfully(hardware);
}

void AudioHardwareCallbackAdapter::notifyHardwarePluggedIn(const Hardware& hardware) {
  if (auto delegate = delegate_.lock()) delegate->onHardwarePluggedIn(hardware);
}

void AudioHardwareCallbackAdapter::notifyHardwarePluggedOut(const Hardware& hardware) {
  if (auto delegate = delegate_.lock()) delegate->onHardwarePluggedOut(hardware);
}

}  // namespace zomirel::audio
