// The small objects through which the room core and the audio engine reach
// the engine. Each holds the engine weakly and the engine owns it; a call
// whose engine is gone does nothing.
#pragma once

#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioMixStream/ZoCAudioFileWriteCallback.h"
#include "qumo/src/QumoNetwork/QumoNetworkListener.h"

namespace zomirel::api {

class QumoEngine;

// The room core's listener: each operation goes to the engine method of the
// same name.
class QumoEngineAdapter : public QumoNetworkListener {
 public:
  void setEngine(std::weak_ptr<QumoEngine> engine) { engine_ = std::move(engine); }

  void onStreamPublished(int32_t code, const std::string& msg) override;
  void onStreamUnpublished(int32_t code, const std::string& msg) override;
  void onTranscodingUpdated(int32_t code, const std::string& msg) override;
  void onCancelTranscoding(int32_t code, const std::string& msg) override;
  void onStartPublishing(int32_t code, const std::string& msg) override;
  void onStopPublishing(int32_t code, const std::string& msg) override;
  void onChangeRole(int32_t code, const std::string& msg) override;
  void onSendFirstLocalVideoFrame(uint32_t stream_type) override;
  void onSendFirstLocalAudioFrame() override;

 private:
  std::weak_ptr<QumoEngine> engine_;
};

// The audio recorder's failure report.
class QumoAudioFileWriteAdapter : public ZoCAudioFileWriteCallback {
 public:
  explicit QumoAudioFileWriteAdapter(std::weak_ptr<QumoEngine> engine) : engine_(std::move(engine)) {}
  void OnAudioFileWriteFail() override;

 private:
  std::weak_ptr<QumoEngine> engine_;
};

}  // namespace zomirel::api
