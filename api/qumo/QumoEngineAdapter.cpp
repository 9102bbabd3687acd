#include "api/qumo/QumoEngineAdapter.h"

#include "api/qumo/QumoEngine.h"

namespace zomirel::api {

void QumoEngineAdapter::onStreamPublished(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onStreamPublished(code, msg);
}

void QumoEngineAdapter::onStreamUnpublished(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onStreamUnpublished(code, msg);
}

void QumoEngineAdapter::onTranscodingUpdated(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onTranscodingUpdated(code, msg);
}

void QumoEngineAdapter::onCancelTranscoding(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onCancelTranscoding(code, msg);
}

void QumoEngineAdapter::onStartPublishing(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onStartPublishing(code, msg);
}

void QumoEngineAdapter::onStopPublishing(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onStopPublishing(code, msg);
}

void QumoEngineAdapter::onChangeRole(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onChangeRole(code, msg);
}

void QumoEngineAdapter::onSendFirstLocalVideoFrame(uint32_t stream_type) {
  if (auto engine = engine_.lock()) engine->onSendFirstLocalVideoFrame(static_cast<int32_t>(stream_type));
}

void QumoEngineAdapter::onSendFirstLocalAudioFrame() {
  if (auto engine = engine_.lock()) engine->onSendFirstLocalAudioFrame();
}

void QumoAudioFileWriteAdapter::OnAudioFileWriteFail() {
  if (auto engine = engine_.lock()) engine->onLocalAudioWriteFail();
}

}  // namespace zomirel::api
