// The bridge from the audio engine's event dispatcher to the engine object:
// registered with the audio engine, it logs each event, warning and error and
// hands it on to its delegate while the delegate lives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/ZoCAudioEventCallback.h"

namespace zomirel::api {

// What the engine object implements to hear the audio engine.
class ZoCAudioEventDelegate {
 public:
  virtual ~ZoCAudioEventDelegate() = default;
  virtual void onAudioEngineEvent(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params) = 0;
  virtual void onAudioEngineWarning(const std::string& id, int32_t code, const std::string& message,
                                    const std::string& params) = 0;
  virtual void onAudioEngineError(const std::string& id, int32_t code, const std::string& message,
                                  const std::string& params) = 0;
};

class ZoCAudioEventCallback final : public ::zomirel::ZoCAudioEventCallback {
 public:
  explicit ZoCAudioEventCallback(std::weak_ptr<ZoCAudioEventDelegate> delegate);
  // Virtual so that whoever ends up owning the bridge through a base can
  // still free it whole.
  virtual ~ZoCAudioEventCallback();

  void OnEvent(const std::string& id, int32_t code, const std::string& message, const std::string& params) override;
  void OnError(const std::string& id, int32_t code, const std::string& message, const std::string& params) override;
  void OnWarning(const std::string& id, int32_t code, const std::string& message,
                 const std::string& params) override;

 private:
  std::weak_ptr<ZoCAudioEventDelegate> delegate_;
};

}  // namespace zomirel::api
