/*
 * Passes a guard frame over two weak links, from callback to adapter and from adapter to delegate,
 * and drops it when either end is gone.
 */
#include "audio/ZoAudioEngine/audio_device_apple/AudioCaptureGuardCallbackAdapter.h"

namespace zomirel::audio {

void AudioCaptureGuardCallbackImpl::OnCaptureGuardAudioData(AudioFrame* frame) {
  if (auto adapter = adapter_.lock()) adapter->notifyCaptureGuardAudioData(frame);
}

std::shared_ptr<AudioCaptureGuardCallbackAdapter> AudioCaptureGuardCallbackAdapter::Create(
    std::weak_ptr<AudioCaptureGuardDelegate> delegate) {
  std::shared_ptr<AudioCaptureGuardCallbackAdapter> adapter(new AudioCaptureGuardCallbackAdapter(std::move(delegate)));
  // Set after the shared_ptr exists, because the callback needs a weak pointer to it; a strong one
  // would keep the adapter alive forever.
  adapter->_callbackImpl = std::make_unique<AudioCaptureGuardCallbackImpl>(adapter);
  return adapter;
}

void AudioCaptureGuardCallbackAdapter::notifyCaptureGuardAudioData(AudioFrame* frame) {
  if (auto delegate = _delegate.lock()) delegate->onCaptureGuardAudioData(frame);
}

}  // namespace zomirel::audio
