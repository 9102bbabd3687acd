/*
 * Hands each engine call straight to the shared room core on the calling thread, with no queue,
 * lock or state of its own beyond the pointer to that core. Arguments keep their order and values,
 * except that some bools become 1 or 0 where the core is given a number. Results do not come back
 * from these calls, which return nothing; they arrive through the listeners passed in. A new
 * operation has to be added to ZoINetworkFacade, to the class declaration and here.
 */
#include "api/qumo/QumoNetworkFacade.h"

#include "qumo/src/QumoNetwork/QumoNetwork.h"

namespace zomirel::api {

// `network` must not be null: the methods below use it without a check.
QumoNetworkFacade::QumoNetworkFacade(std::shared_ptr<QumoNetwork> network) : network_(std::move(network)) {}

// Gives up only this object's share of the core and calls neither ExitRoom nor Uninit. The core
// lives on while another holder, such as one that copied network(), keeps its share.
QumoNetworkFacade::~QumoNetworkFacade() = default;

void QumoNetworkFacade::Init(std::weak_ptr<QumoNetworkListener> listener, const NetworkInitParam& param) {
  // No copy of the listener is kept here, and being weak it does not keep its owner alive; the
  // caller has to hold it for as long as events are wanted.
  network_->Init(std::move(listener), param);
}

void QumoNetworkFacade::Uninit() { network_->Uninit(); }

void QumoNetworkFacade::EnterRoom(const QumoParamsInternal& param) { network_->EnterRoom(param); }

void QumoNetworkFacade::ExitRoom() { network_->ExitRoom(); }

void QumoNetworkFacade::requestQuitRoom(uint32_t reason) { network_->requestQuitRoom(reason); }

// Remote streams.
void QumoNetworkFacade::RequestDownStream(uint64_t tiny_id, uint32_t stream_type, bool flag) {
  // The flag is spelled out as 1 or 0 because it is handed to the core as a number, as in
  // CancelDownStream.
  network_->RequestDownStream(tiny_id, stream_type, flag ? 1 : 0);
}

void QumoNetworkFacade::CancelDownStream(uint64_t tiny_id, uint32_t stream_type, bool flag) {
  network_->CancelDownStream(tiny_id, stream_type, flag ? 1 : 0);
}

// Takes several stream types in one call, whereas RemoveUpStream takes one, so undoing a call with
// two types needs two removals.
void QumoNetworkFacade::AddUpStream(const std::vector<uint32_t>& stream_types) {
  network_->AddUpStream(stream_types);
}

void QumoNetworkFacade::RemoveUpStream(uint32_t stream_type) { network_->RemoveUpStream(stream_type); }

void QumoNetworkFacade::RequestKeyFrame(uint64_t tiny_id, uint32_t stream_type) {
  network_->RequestKeyFrame(tiny_id, stream_type);
}

// Returns without waiting here: the delay is only passed on, and no timer is kept in this class.
void QumoNetworkFacade::ReenterRoom(uint32_t delay_ms) { network_->ReenterRoom(delay_ms); }

void QumoNetworkFacade::SendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable, bool ordered) {
  network_->sendCustomCmdMsg(cmd_id, data, reliable, ordered);
}

void QumoNetworkFacade::SendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat_count) {
  network_->sendSEIMsg(payload, repeat_count);
}

void QumoNetworkFacade::SetPriorRemoteVideoStreamType(uint32_t stream_type) {
  network_->SetPriorRemoteVideoStreamType(stream_type);
}

void QumoNetworkFacade::ChangeRole(uint32_t role) { network_->ChangeRole(role); }

void QumoNetworkFacade::FlushVideoEncodeConfig(uint32_t stream_type, const _QumoEncodeConfigParam& config) {
  network_->FlushVideoEncodeConfig(stream_type, config);
}

void QumoNetworkFacade::MuteUpStream(uint32_t stream_type, bool mute) { network_->MuteUpStream(stream_type, mute); }

void QumoNetworkFacade::SetAudioEncodeConfig(const QumoAudioEncodeConfig& config) {
  network_->SetAudioEncodeConfig(config);
}

void QumoNetworkFacade::EnableBlackStream(bool enable) { network_->enableBlackStream(enable); }

void QumoNetworkFacade::EnableSmallStream(bool enable) { network_->enableSmallStream(enable); }

// Both arguments are uint32_t, so the compiler will not notice if they are swapped; the mode comes
// first.
void QumoNetworkFacade::SetVideoQuality(uint32_t control_mode, uint32_t preference) {
  network_->SetVideoQuality(control_mode, preference);
}

// Runs on whichever thread delivers the frame, usually not the engine's own, and the frame is
// passed by reference without a copy at this level.
void QumoNetworkFacade::PushVideo(const ZoSVideoFrame& frame) { network_->pushVideo(frame); }

// ---- side services ----

void QumoNetworkFacade::StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id, const std::string& user_sig,
                                       std::weak_ptr<QumoNetworkListener> listener) {
  network_->StartSpeedTest(sdk_app_id, user_id, user_sig, std::move(listener));
}

void QumoNetworkFacade::StopSpeedTest() { network_->StopSpeedTest(); }

// Settings of the JSON commands.
void QumoNetworkFacade::SetSEIPayloadType(uint32_t payload_type) { network_->SetSEIPayloadType(payload_type); }
void QumoNetworkFacade::SendCustomJsonCMD(const std::string& json, const std::string& context) {
  network_->SendCustomJsonCMD(json, context);
}
void QumoNetworkFacade::UpdatePrivateMapKey(const std::string& key) { network_->UpdatePrivateMapKey(key); }
void QumoNetworkFacade::SetAllowSwitchToHighPerformanceMode(bool allow) {
  network_->SetAllowSwitchToHighPerformanceMode(allow ? 1 : 0);
}
void QumoNetworkFacade::SetHeartBeatTimeoutSec(uint32_t seconds) { network_->setHeartBeatTimeoutSec(seconds); }
// Two ids of the same type: audio first, then video. A swap would compile.
void QumoNetworkFacade::SetAVSyncPlaySources(const std::string& audio_user_id, const std::string& video_user_id) {
  network_->setAVSyncPlaySources(audio_user_id, video_user_id);
}
void QumoNetworkFacade::SetEncodedDataProcessingListener(std::shared_ptr<ZoIEncodedDataProcessingListener> listener) {
  // A null pointer is passed on as it is, since that is how a caller removes the listener.
  network_->setEncodedDataProcessingListener(listener);
}

void QumoNetworkFacade::StartPublishing(const std::string& stream_id, uint32_t stream_type) {
  network_->startPublishing(stream_id, stream_type);
}

void QumoNetworkFacade::StopPublishing() { network_->stopPublishing(); }

void QumoNetworkFacade::StartPublishCDNStream(uint32_t app_id, uint32_t biz_id, const std::string& url) {
  network_->startPublishCDNStream(app_id, biz_id, url);
}

void QumoNetworkFacade::StopPublishCDNStream() { network_->stopPublishCDNStream(); }

void QumoNetworkFacade::SetMixTranscodingConfig(const QumoTranscodingConfigInternal* config) {
  // The pointer is not read here, so null reaches the core and stops the mix. A record that is
  // given must stay valid at least until this call returns.
  network_->setMixTranscodingConfig(config);
}

// The leading `::zomirel::` matters: inside zomirel::api the bare name means the application's own
// parameter type. MakeSwitchRoomConfigInternal converts from that one to this.
void QumoNetworkFacade::SwitchRoom(const ::zomirel::QumoSwitchRoomConfig& config) { network_->SwitchRoom(config); }

void QumoNetworkFacade::ConnectOtherRoom(const std::string& param) { network_->ConnectOtherRoom(param); }

void QumoNetworkFacade::DisconnectOtherRoom() { network_->DisconnectOtherRoom(); }

}  // namespace zomirel::api
