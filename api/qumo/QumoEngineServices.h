// What the engine builds on, as factories: the network facade, the capture
// and screen modules, the audio effect manager, the audio engine and the
// key-point report cache. MakeEngineServices composes the real ones; tests
// pass their own. A factory that is missing or answers null leaves the
// object out, and the engine skips every call to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/qumo/QumoNetworkFacade.h"
#include "api/qumo/QumoRemoteRender.h"
#include "qumo/QumoDispatch.h"
#include "videoencoder/ZoINotifyDelegate.h"

namespace zomirel {
namespace audio {
class AudioEngine;
class AudioPlayManager;
}  // namespace audio
}  // namespace zomirel

namespace zomirel::api {

// What the engine asks of a capture-and-encode module (camera stream 2, sub
// stream 7) for its own life cycle; the module's other calls belong to the
// Parts that drive it.
class ZoICaptureAndEnc {
 public:
  virtual ~ZoICaptureAndEnc() = default;
  virtual int32_t streamType() const = 0;
  virtual void setID(const std::string& id) = 0;
  virtual void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) = 0;
  // Drops the delegate, the notify delegate and the custom pre-process
  // delegate at once.
  virtual void detachDelegates() = 0;
  virtual void startPush() = 0;
  virtual bool isPushing() const = 0;
  virtual void stop() = 0;
  virtual void stopCustomCapture() = 0;
  // Whether the encoder can use reference-picture selection.
  virtual bool isRPSSupported() const { return false; }
};

// The same for the screen-share module.
class ZoIScreenAndEnc {
 public:
  virtual ~ZoIScreenAndEnc() = default;
  virtual void setNotifyDelegate(std::weak_ptr<ZoINotifyDelegate> delegate) = 0;
  virtual void detachDelegates() = 0;
  virtual void stopVideoCapture() = 0;
};

// What the engine asks of its audio effect manager.
class ZoIAudioEffectControl {
 public:
  virtual ~ZoIAudioEffectControl() = default;
  virtual void setVoiceVolume(int32_t volume) = 0;
  virtual void stopAllEffects() = 0;
};

struct QumoEngineServices {
  // The network facade, given the terminal type (2) and the packed SDK
  // version.
  std::function<std::shared_ptr<ZoINetworkFacade>(uint32_t terminal_type, uint32_t sdk_version)> make_network;
  std::function<std::shared_ptr<ZoICaptureAndEnc>(int32_t stream_type)> make_capture;
  std::function<std::shared_ptr<ZoIScreenAndEnc>()> make_screen_capture;
  // Made on first use with the engine queue and the delegate queue of that
  // moment.
  std::function<std::shared_ptr<ZoIAudioEffectControl>(std::shared_ptr<QumoDispatchQueue> engine_queue,
                                                       std::shared_ptr<QumoDispatchQueue> delegate_queue)>
      make_audio_effect_manager;
  std::function<std::shared_ptr<audio::AudioEngine>()> audio_engine;
  std::function<audio::AudioPlayManager*()> play_manager;
  // Hands a report cache file to the key-point report module.
  std::function<void(const std::string& path)> load_report_cache;
  // The documents folder, where the report cache lives.
  std::function<std::string()> documents_dir;
  // Remote members: one render-and-decode module per member stream, made
  // when the member is first seen.
  std::function<std::shared_ptr<ZoIRemoteRender>()> make_remote_render;
};

// The real composition: the room core's facade, the capture-and-encode
// modules of the camera and sub streams, the screen-share module, the
// process's audio engine and play manager, the key-point report module. The
// effect module is not part of this library yet; its factory stays empty
// until it is.
QumoEngineServices MakeEngineServices();

// What sharedInstance composes the shared engine from: MakeEngineServices
// unless a test set its own (an empty function puts the real one back).
void SetSharedEngineServicesFactory(std::function<QumoEngineServices()> factory);

}  // namespace zomirel::api
