// Turns the hardware manager's and the units' callback interfaces into calls
// on a weakly held AudioHardwareDelegate. A call whose adapter or delegate is
// gone does nothing.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/AudioHardwareDelegate.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_hardware/HardwareCallbacks.h"
#include "audio/ZoAudioEngine/audio_device_apple/audio_unit/AudioUnitCallback.h"

namespace zomirel::audio {

// Declared ahead because the two classes refer to each other: the inner object points weakly to
// the adapter, and the adapter owns the inner object.
class AudioHardwareCallbackAdapter;

// The three interfaces in one object, owned by the adapter and holding it
// weakly.
class HardwareCallbackImpl final : public AudioUnitCaptureDataCallback,
                                   public AudioUnitPlayDataCallback,
                                   public HardwareManagerEventCallback {
 public:
  explicit HardwareCallbackImpl(std::weak_ptr<AudioHardwareCallbackAdapter> adapter);

  void OnAudioUnitCaptureData(AudioFrame* frame) override;
  void OnAudioUnitPlayData(AudioFrame* frame) override;
  void notifyAudioUnitEvent(const DeviceErrorApple& event) override;
  void notifyAudioUnitError(const DeviceErrorApple& error) override;
  void notifyInUseCaptureHardwareChangedSuccessfully(const Hardware& hardware) override;
  void notifyInUsePlayHardwareChangedSuccessfully(const Hardware& hardware) override;
  void notifyHardwarePluggedIn(const Hardware& hardware) override;
  void notifyHardwarePluggedOut(const Hardware& hardware) override;

 private:
  // A strong pointer here would make the adapter keep itself alive, since it owns this object.
  const std::weak_ptr<AudioHardwareCallbackAdapter> adapter_;
};

class AudioHardwareCallbackAdapter : public std::enable_shared_from_this<AudioHardwareCallbackAdapter> {
 public:
  // Returns an adapter with its inner object in place. The delegate may expire at any time
  // afterwards, and calls then do nothing.
  static std::shared_ptr<AudioHardwareCallbackAdapter> Create(std::weak_ptr<AudioHardwareDelegate> delegate);
  virtual ~AudioHardwareCallbackAdapter() = default;

  // The inner object's interfaces; owned by this adapter.
  AudioUnitCaptureDataCallback* getCaptureDataCallback() { return callback_impl_.get(); }
  // A raw pointer that is valid as long as the adapter lives. Whoever stores it must stop using it
  // before the adapter is released.
  AudioUnitPlayDataCallback* getPlayDataCallback() { return callback_impl_.get(); }
  HardwareManagerEventCallback* getEventCallback() { return callback_impl_.get(); }

  // This and the methods below are the second step, called by the inner object and forwarded to
  // the delegate on the same thread.
  void capturePortprocess(AudioFrame* frame);
  void getDataToPlay(AudioFrame* frame);
  void notifyAudioUnitEvent(const DeviceErrorApple& event);
  void notifyAudioUnitError(const DeviceErrorApple& error);
  void notifyInUseCaptureHardwareChangedSuccessfully(const Hardware& hardware);
  void notifyInUsePlayHardwareChangedSuccessfully(const Hardware& hardware);
  void notifyHardwarePluggedIn(const Hardware& hardware);
  void notifyHardwarePluggedOut(const Hardware& hardware);

 private:
  explicit AudioHardwareCallbackAdapter(std::weak_ptr<AudioHardwareDelegate> delegate);

  // Serves all three getters, so they return different interfaces of one object.
  std::unique_ptr<HardwareCallbackImpl> callback_impl_;
  // Weak because a delegate may own its adapter, as the loopback manager does, and a strong
  // pointer would then keep both alive for good.
  const std::weak_ptr<AudioHardwareDelegate> delegate_;
};

}  // namespace zomirel::audio
