// Carries the capture guard's silent frames to the device: the guard calls
// the inner callback, which reaches the adapter (while it lives) and then
// the weakly held delegate.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCaptureGuard.h"

namespace zomirel::audio {

class AudioCaptureGuardDelegate {
 public:
  virtual ~AudioCaptureGuardDelegate() = default;
  virtual void onCaptureGuardAudioData(AudioFrame* frame) = 0;
};

class AudioCaptureGuardCallbackAdapter;

class AudioCaptureGuardCallbackImpl final : public AudioCaptureGuardCallback {
 public:
  explicit AudioCaptureGuardCallbackImpl(std::weak_ptr<AudioCaptureGuardCallbackAdapter> adapter)
      : adapter_(std::move(adapter)) {}
  void OnCaptureGuardAudioData(AudioFrame* frame) override;

 private:
  const std::weak_ptr<AudioCaptureGuardCallbackAdapter> adapter_;
};

class AudioCaptureGuardCallbackAdapter : public std::enable_shared_from_this<AudioCaptureGuardCallbackAdapter> {
 public:
  static std::shared_ptr<AudioCaptureGuardCallbackAdapter> Create(std::weak_ptr<AudioCaptureGuardDelegate> delegate);

  // Owned by the adapter.
  AudioCaptureGuardCallback* getCallback() { return _callbackImpl.get(); }
  void notifyCaptureGuardAudioData(AudioFrame* frame);

 private:
  explicit AudioCaptureGuardCallbackAdapter(std::weak_ptr<AudioCaptureGuardDelegate> delegate)
      : _delegate(std::move(delegate)) {}

  std::unique_ptr<AudioCaptureGuardCallbackImpl> _callbackImpl;
  const std::weak_ptr<AudioCaptureGuardDelegate> _delegate;
};

}  // namespace zomirel::audio
