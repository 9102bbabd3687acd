/*
 * Relays what the room core and the audio recorder report into direct calls on the engine. Each
 * relay first turns its weak reference into a strong one, which keeps the engine alive until the
 * call returns, and then calls the engine on the same thread, with no queue in between. On the
 * way, core types become the engine's own: user records and speed-test results are copied into new
 * objects, some structures go on as pointers, and stream types change from unsigned to signed.
 * Events that come before setEngine are dropped, not kept for later, and since that setter takes
 * no lock it has to run before another thread can report.
 */
#include "api/qumo/QumoEngineAdapter.h"

#include "api/qumo/QumoEngine.h"
#include "qumo/src/Com/AVUserInfo.h"
#include "qumo/src/SpeedTest/QumoSpeedTestResult.h"

namespace zomirel::api {

// Builds one new record per entry, in the same order and with duplicates kept, so three users in
// give three non-null pointers out. The records share ownership with nobody here, so the engine
// may hold them after the core's list is gone.
std::vector<std::shared_ptr<QumoUserInfo>> QumoEngineAdapter::ConvertUsers(const std::vector<AVUserInfo>& users) {
  std::vector<std::shared_ptr<QumoUserInfo>> converted;
  converted.reserve(users.size());
  for (const AVUserInfo& user : users) {
    // The constructor takes only the two ids; the two fields below must be set separately, and a
    // further field of AVUserInfo reaches the engine only if it is copied here too.
    auto info = std::make_shared<QumoUserInfo>(user.userId, user.tinyId);
    info->videoState = user.videoState;
    info->exitReason = user.exitReason;
    // After the move info is null, so anything to be set on the record must be set before this
    // line.
    converted.push_back(std::move(info));
  }
  return converted;
}

void QumoEngineAdapter::onRequestToken(int32_t code, const std::string& msg, uint64_t tiny_id,
                                       const ZoCopyOnWriteBuffer& token) {
  // The strong reference lives until the end of the if statement. Should the other owners let go
  // during the call, the engine is destroyed here, on the calling thread.
  if (auto engine = engine_.lock()) engine->onRequestToken(code, msg, tiny_id, token);
}

void QumoEngineAdapter::onRequestAccIP(int32_t code, const std::string& msg, bool is_access_server) {
  if (auto engine = engine_.lock()) engine->onRequestAccIP(code, msg, is_access_server);
}

void QumoEngineAdapter::onEnterRoom(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onEnterRoom(code, msg);
}

void QumoEngineAdapter::onExitRoom(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onExitRoom(code, msg);
}

void QumoEngineAdapter::onKickOut(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onKickOut(code, msg);
}

void QumoEngineAdapter::onConnectOtherRoom(const std::string& user_id, int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onConnectOtherRoom(user_id, code, msg);
}

void QumoEngineAdapter::onDisconnectOtherRoom(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onDisconnectOtherRoom(code, msg);
}

void QumoEngineAdapter::onSwitchRoom(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onSwitchRoom(code, msg);
}

void QumoEngineAdapter::onCallExperimentalAPI(int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onCallExperimentalAPI(code, msg);
}

void QumoEngineAdapter::onAVUserListChange(const std::vector<AVUserInfo>& entered,
                                           const std::vector<AVUserInfo>& exited,
                                           const std::vector<AVUserInfo>& changed) {
  if (auto engine = engine_.lock()) {
    // Converting inside the if means nothing is allocated once the engine is gone. The compiler
    // may convert the three lists in any order, which is harmless because the conversions share no
    // state.
    engine->onAVUserListChange(ConvertUsers(entered), ConvertUsers(exited), ConvertUsers(changed));
  }
}

void QumoEngineAdapter::onWholeUserListChange(const std::vector<AVUserInfo>& entered,
                                              const std::vector<AVUserInfo>& exited) {
  if (auto engine = engine_.lock()) engine->onWholeUserListChange(ConvertUsers(entered), ConvertUsers(exited));
}

void QumoEngineAdapter::onAddUpStream(int32_t code, const std::string& msg, uint32_t stream_type) {
  // The cast keeps the bits: 2 stays 2, but a value above 2147483647 turns negative, so 4294967295
  // arrives as -1.
  if (auto engine = engine_.lock()) engine->onAddUpStream(code, msg, static_cast<int32_t>(stream_type));
}

void QumoEngineAdapter::onRemoveUpStream(int32_t code, const std::string& msg, uint32_t stream_type) {
  if (auto engine = engine_.lock()) engine->onRemoveUpStream(code, msg, static_cast<int32_t>(stream_type));
}

void QumoEngineAdapter::onRequestDownStream(int32_t code, const std::string& msg, uint64_t tiny_id,
                                            uint32_t stream_type) {
  if (auto engine = engine_.lock()) engine->onRequestDownStream(code, msg, tiny_id, static_cast<int32_t>(stream_type));
}

// A cancel result, even a failing code, ends here, unlike the result of onRequestDownStream. The
// parameter names are commented out because an unused named parameter can raise a warning.
void QumoEngineAdapter::onCancelDownStream(int32_t /*code*/, const std::string& /*msg*/, uint64_t /*tiny_id*/,
                                           uint32_t /*stream_type*/) {}

void QumoEngineAdapter::onNotify(uint64_t tiny_id, uint32_t stream_type, int32_t code, const std::string& msg) {
  // Here the ids come before the code, the reverse of onRequestDownStream. Stream type and code
  // are both integers, so swapping them would still compile.
  if (auto engine = engine_.lock()) engine->onNotify(tiny_id, static_cast<int32_t>(stream_type), code, msg);
}

// The full qualification matters: inside zomirel::api the bare name means the engine's own class
// of the same name.
void QumoEngineAdapter::onNetworkTestCallback(const zomirel::QumoSpeedTestResult& result, uint32_t finished,
                                              uint32_t total) {
  auto engine = engine_.lock();
  if (!engine) return;
  // The quality is the engine's to compute.
  auto converted = std::make_shared<api::QumoSpeedTestResult>();
  // Rates and round-trip time are copied without scaling, so both classes must use the same units.
  converted->ip = result.ip;
  converted->upLostRate = result.upLoss;
  converted->downLostRate = result.downLoss;
  converted->rtt = result.rtt;
  engine->onNetworkTestCallback(converted, finished, total);
}

void QumoEngineAdapter::onVideoQosChange(const VideoQosPara& para) {
  // The pointer is never null, but it refers to the caller's object. It is good only for as long
  // as the core keeps that object, so work put off until later needs a copy.
  if (auto engine = engine_.lock()) engine->onVideoQosChange(&para);
}

void QumoEngineAdapter::onAudioQosChange(const AudioQosPara& para) {
  if (auto engine = engine_.lock()) engine->onAudioQosChange(&para);
}

void QumoEngineAdapter::onIdrFpsChanged(uint32_t fps) {
  if (auto engine = engine_.lock()) engine->onIdrFpsChanged(static_cast<int32_t>(fps));
}

void QumoEngineAdapter::onVideoBlockThresholdChanged(uint32_t video_block) {
  if (auto engine = engine_.lock()) engine->onVideoBlockThresholdChanged(video_block);
}

void QumoEngineAdapter::onVideoConfigChanged(const ZoVideoConfig& config) {
  if (auto engine = engine_.lock()) engine->onVideoConfigChanged(&config);
}

void QumoEngineAdapter::onRecvFirstAudio(uint64_t tiny_id) {
  if (auto engine = engine_.lock()) engine->onRecvFirstAudio(tiny_id);
}

void QumoEngineAdapter::onRecvFirstVideo(uint64_t tiny_id, uint32_t stream_type) {
  if (auto engine = engine_.lock()) engine->onRecvFirstVideo(tiny_id, static_cast<int32_t>(stream_type));
}

void QumoEngineAdapter::onConnectionLost() {
  // This and the next two relays keep no connection state: repeated or out-of-order reports go
  // through as they come.
  if (auto engine = engine_.lock()) engine->onConnectionLost();
}

void QumoEngineAdapter::onTryToReconnect() {
  if (auto engine = engine_.lock()) engine->onTryToReconnect();
}

void QumoEngineAdapter::onConnectionRecovery() {
  if (auto engine = engine_.lock()) engine->onConnectionRecovery();
}

void QumoEngineAdapter::onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code, const std::string& msg) {
  if (auto engine = engine_.lock()) engine->onSendCustomCmdMsgResult(cmd_id, seq, code, msg);
}

void QumoEngineAdapter::onRecvCustomCmdMsg(const ZoSMsgItem& item) {
  if (auto engine = engine_.lock()) engine->onRecvCustomCmdMsg(&item);
}

void QumoEngineAdapter::onRecvSEIMsg(uint64_t tiny_id, uint32_t stream_type, const ZoCopyOnWriteBuffer& message) {
  if (auto engine = engine_.lock()) engine->onRecvSEIMsg(tiny_id, static_cast<int32_t>(stream_type), message);
}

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

void QumoEngineAdapter::onRecvVideoServerConfig(const QumoVideoServerConfig& config) {
  if (auto engine = engine_.lock()) engine->onRecvVideoServerConfig(&config);
}

void QumoEngineAdapter::onRecvAudioServerConfig(const QumoAudioServerConfig& config) {
  if (auto engine = engine_.lock()) engine->onRecvAudioServerConfig(&config);
}

void QumoAudioFileWriteAdapter::OnAudioFileWriteFail() {
  // The engine's method has a different name here, so a search for the callback's name does not
  // lead to it. The reference was fixed at construction, and the report carries neither code nor
  // message.
  if (auto engine = engine_.lock()) engine->onLocalAudioWriteFail();
}

}  // namespace zomirel::api
