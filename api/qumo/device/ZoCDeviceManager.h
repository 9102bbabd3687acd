// The engine's device manager: microphones and speakers of the process's
// audio engine, cameras of the platform with the camera module's choice,
// and the camera, microphone and speaker tests over the camera module, the
// volume evaluator and the audio effect manager.
//
// Device changes and the tests' starts run on the engine queue; lists,
// current devices, volumes read back and mute run on the caller's thread.
// Test levels go to the delegate queue the engine had when the manager was
// made. Queued work holds the manager weakly and is dropped once it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/qumo/QumoEngineServices.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceInfo.h"
#include "qumo/QumoDispatch.h"
#include "qumo/ZoDeviceManager.h"

namespace zomirel::audio {
class AudioEngine;
}

namespace zomirel::api {

class ZoCDeviceManager final : public ZoDeviceManager, public std::enable_shared_from_this<ZoCDeviceManager> {
 public:
  // The speaker test's music id: above the 32-bit range, so no application
  // music can take it, with the sound-effect bit (0x200000000) set, so
  // stopping all effects stops the test too.
  static constexpr int64_t kSpeakerTestMusicId = 0x300000000LL;
  // Below this interval a microphone test start only stops a running one.
  static constexpr int64_t kMinMicTestIntervalMs = 100;
  static constexpr const char* kLogTag = "qumo_api | device_manager";

  ZoCDeviceManager(std::shared_ptr<QumoDispatchQueue> queue, std::shared_ptr<QumoDispatchQueue> delegateQueue);

  // Set once by the engine after it made the manager, before handing it out.
  void setCapture(std::shared_ptr<ZoICaptureAndEnc> capture) { capture_ = std::move(capture); }
  void setAudioEngine(std::shared_ptr<audio::AudioEngine> engine) { audio_engine_ = std::move(engine); }
  void setVolumeEvaluator(std::shared_ptr<ZoIDeviceTestVolumes> evaluator) { volume_evaluator_ = std::move(evaluator); }
  void setAudioEffectManager(std::shared_ptr<ZoIAudioEffectControl> manager) {
    audio_effect_manager_ = std::move(manager);
  }
  void setCameraSources(ZoCameraSources sources) { camera_sources_ = std::move(sources); }
  const std::shared_ptr<QumoDispatchQueue>& queue() const { return queue_; }
  const std::shared_ptr<QumoDispatchQueue>& delegateQueue() const { return delegate_queue_; }

  // One record per device, in list order.
  static std::vector<ZoMediaDeviceInfo> convertToZoMediaDeviceInfoArray(const std::vector<_AudioDeviceInfo>& list,
                                                                        ZoMediaDeviceType type);
  static ZoMediaDeviceInfo convertToZoMediaDeviceInfo(const _AudioDeviceInfo& device, ZoMediaDeviceType type);

  // "qumo_api | device_manager <text>" at info level; toOnlineLog sends
  // "<text> self:%p" to the online log instead.
  void apiLog(const std::string& text, bool toOnlineLog = false) const;

  void setDelegate(std::weak_ptr<ZoDeviceManagerDelegate> delegate) override;
  std::shared_ptr<ZoDeviceManagerDelegate> delegate() const override;

  std::optional<std::vector<ZoMediaDeviceInfo>> getDevicesList(ZoMediaDeviceType type) override;
  int64_t setCurrentDevice(ZoMediaDeviceType type, const std::string& deviceId) override;
  std::optional<ZoMediaDeviceInfo> getCurrentDevice(ZoMediaDeviceType type) override;
  int64_t setCurrentDeviceVolume(int64_t volume, ZoMediaDeviceType type) override;
  int64_t getCurrentDeviceVolume(ZoMediaDeviceType type) override;
  int64_t setCurrentDeviceMute(bool mute, ZoMediaDeviceType type) override;
  bool getCurrentDeviceMute(ZoMediaDeviceType type) override;

  std::vector<ZoMediaDeviceInfo> getMicDevicesList() override;
  ZoMediaDeviceInfo getCurrentMicDevice() override;
  int64_t setCurrentMicDevice(const std::string& deviceId) override;
  int64_t setCurrentMicDeviceVolume(int64_t volume) override;
  float getCurrentMicDeviceVolume() override;
  int64_t setCurrentMicDeviceMute(bool mute) override;
  bool getCurrentMicDeviceMute() override;

  std::vector<ZoMediaDeviceInfo> getSpeakerDevicesList() override;
  ZoMediaDeviceInfo getCurrentSpeakerDevice() override;
  int64_t setCurrentSpeakerDevice(const std::string& deviceId) override;
  int64_t setCurrentSpeakerDeviceVolume(int64_t volume) override;
  float getCurrentSpeakerDeviceVolume() override;
  int64_t setCurrentSpeakerDeviceMute(bool mute) override;
  bool getCurrentSpeakerDeviceMute() override;

  std::vector<ZoMediaDeviceInfo> getCameraDevicesList() override;
  int64_t setCurrentCameraDevice(const std::string& deviceId) override;
  ZoMediaDeviceInfo getCurrentCameraDevice() override;

  int64_t startCameraDeviceTest(std::shared_ptr<platform::View> view) override;
  int64_t stopCameraDeviceTest() override;
  int64_t startMicDeviceTest(int64_t interval, ZoMicTestBlock testEcho) override;
  int64_t stopMicDeviceTest() override;
  int64_t startSpeakerDeviceTest(const std::string& audioFilePath, ZoSpeakerTestBlock onVolumeChanged) override;
  int64_t stopSpeakerDeviceTest() override;

 private:
  using Block = std::function<void(ZoCDeviceManager& manager)>;
  // A null queue runs the block at once on the calling thread.
  void dispatchOnQueue(const std::shared_ptr<QumoDispatchQueue>& queue, Block block, bool isAsync);
  // On the delegate queue the manager was made with; dropped without one.
  void runOnDelegateQueue(std::function<void()> block);
  // Microphone (type 0) or speaker (type 1) through the audio engine.
  std::vector<ZoMediaDeviceInfo> audioDevicesList(ZoMediaDeviceType type);
  ZoMediaDeviceInfo currentAudioDevice(ZoMediaDeviceType type);
  int64_t switchAudioDevice(ZoMediaDeviceType type, const std::string& deviceId);
  int64_t setAudioDeviceVolume(ZoMediaDeviceType type, int64_t volume);
  float audioDeviceVolume(ZoMediaDeviceType type);
  int64_t setAudioDeviceMute(ZoMediaDeviceType type, bool mute);
  bool audioDeviceMute(ZoMediaDeviceType type);
  // An audio device id text as the audio engine's numeric id: its leading
  // integer, 0 for a text that does not start with one.
  static int32_t AudioDeviceIdValue(const std::string& text);

  const std::shared_ptr<QumoDispatchQueue> queue_;
  const std::shared_ptr<QumoDispatchQueue> delegate_queue_;
  std::shared_ptr<ZoICaptureAndEnc> capture_;
  std::shared_ptr<audio::AudioEngine> audio_engine_;
  std::shared_ptr<ZoIDeviceTestVolumes> volume_evaluator_;
  std::shared_ptr<ZoIAudioEffectControl> audio_effect_manager_;
  ZoCameraSources camera_sources_;
  // Engine queue only.
  std::shared_ptr<platform::View> preview_test_view_;
  mutable std::mutex delegate_mutex_;
  std::weak_ptr<ZoDeviceManagerDelegate> delegate_;
};

}  // namespace zomirel::api
