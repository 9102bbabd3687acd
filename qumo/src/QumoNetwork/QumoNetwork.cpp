/*
 * Relays the API layer's calls to a single QumoNetworkImpl, which is created in the constructor
 * and shut down in the destructor. Arguments go on as given and the core's return value comes
 * straight back, so a number outside a documented range is not stopped at this level. The only
 * state here is the pointer to the core. A few methods do slightly more than relay: PackSdkVersion
 * computes its result without the core, sendSEIMsg wraps the message anew, and the two list calls
 * map to overloads that have singular names in the core.
 */
#include "qumo/src/QumoNetwork/QumoNetwork.h"

namespace zomirel {

// The core is held by shared_ptr because impl() lets others take a share in it. The services are
// moved in, so the core ends up with the set that was passed by value.
QumoNetwork::QumoNetwork(uint32_t terminal_type, uint32_t sdk_version, QumoNetworkServices services)
    : impl_(std::make_shared<QumoNetworkImpl>(terminal_type, sdk_version, std::move(services))) {}

// Shutdown is called explicitly and does not wait for the last reference to go: someone who copied
// impl() may keep the object alive, but it has been shut down by the time this destructor ends.
QumoNetwork::~QumoNetwork() {
  // The core's threads are joined here, so the core goes with this call.
  impl_->Shutdown();
}

// Version 1.2.3 gives 0x01200003: major in the top eight bits, minor in the next four, build in
// the low sixteen, with bits 16 to 19 left at zero. Larger parts wrap instead of spilling into
// their neighbours: minor 18 is packed as 2 and build 65537 as 1, while the bits of major above
// the low eight are lost in the shift. Versions that differ only in those lost bits therefore pack
// to the same number.
uint32_t QumoNetwork::PackSdkVersion(uint32_t major, uint32_t minor, uint32_t build) {
  return (major << 24) | ((minor & 15) << 20) | (build & 0xFFFF);
}

// Only a weak reference travels on, so this call does not keep the listener alive; its owner must
// hold it for as long as callbacks are wanted.
int32_t QumoNetwork::Init(std::weak_ptr<QumoNetworkListener> listener,
                          const NetworkInitParam& param) {
  return impl_->Init(std::move(listener), param);
}

void QumoNetwork::Uninit() { impl_->Uninit(); }

int32_t QumoNetwork::EnterRoom(const QumoParamsInternal& param) { return impl_->EnterRoom(param); }

void QumoNetwork::requestQuitRoom(uint32_t reason) { impl_->requestQuitRoom(reason); }

// The limits of 2 and 9 seconds are not applied here; a value such as 1 is still passed to the
// core.
void QumoNetwork::setHeartBeatTimeoutSec(uint32_t seconds) {
  impl_->setHeartBeatTimeoutSec(seconds);
}

void QumoNetwork::SetSEIPayloadType(uint32_t payload_type) {
  impl_->SetSEIPayloadType(payload_type);
}

int32_t QumoNetwork::AddUpStream(const std::vector<uint32_t>& stream_types) {
  return impl_->AddUpStream(stream_types);
}

int32_t QumoNetwork::RemoveUpStream(const uint32_t& stream_type) {
  return impl_->RemoveUpStream(stream_type);
}

void QumoNetwork::MuteUpStream(const uint32_t& stream_type, bool mute) {
  impl_->MuteUpStream(stream_type, mute);
}

void QumoNetwork::enableBlackStream(const bool& enable) { impl_->enableBlackStream(enable); }

void QumoNetwork::enableSmallStream(const bool& enable) { impl_->enableSmallStream(enable); }

int32_t QumoNetwork::pushVideo(const ZoSVideoFrame& frame) { return impl_->pushVideo(frame); }

// Builds a new buffer object from the caller's bytes and length, so the core is given that object
// and not the caller's own.
int32_t QumoNetwork::sendSEIMsg(const ZoCopyOnWriteBuffer& message, uint32_t repeat_count) {
  return impl_->sendSEIMsg(ZoCopyOnWriteBuffer(message.cdata(), message.size()), repeat_count);
}

int32_t QumoNetwork::RequestDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                                       const uint8_t& set_req_tick) {
  return impl_->RequestDownStream(tiny_id, stream_type, set_req_tick);
}

// The core has no plural name for this: passing a list instead of an id and a type selects the
// other RequestDownStream overload.
int32_t QumoNetwork::RequestDownStreams(std::vector<StreamKey> list, const uint8_t& set_req_tick) {
  return impl_->RequestDownStream(list, set_req_tick);
}

int32_t QumoNetwork::CancelDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                                      const uint8_t& mute) {
  return impl_->CancelDownStream(tiny_id, stream_type, mute);
}

// Selects the list overload of CancelDownStream in the same way; the one mute value applies to the
// whole list.
int32_t QumoNetwork::CancelDownStreams(std::vector<StreamKey> list, const uint8_t& mute) {
  return impl_->CancelDownStream(list, mute);
}

int32_t QumoNetwork::SetPriorRemoteVideoStreamType(const uint32_t& stream_type) {
  return impl_->SetPriorRemoteVideoStreamType(stream_type);
}

void QumoNetwork::setAVSyncPlaySources(const std::string& audio_user_id,
                                       const std::string& video_user_id) {
  impl_->setAVSyncPlaySources(audio_user_id, video_user_id);
}

int32_t QumoNetwork::RequestKeyFrame(const uint64_t& tiny_id, const uint32_t& stream_type) {
  return impl_->RequestKeyFrame(tiny_id, stream_type);
}

int32_t QumoNetwork::SetVideoQuality(uint32_t qos_control, const uint32_t& quality) {
  return impl_->SetVideoQuality(qos_control, quality);
}

int32_t QumoNetwork::FlushVideoEncodeConfig(const uint32_t& stream_type,
                                            const _QumoEncodeConfigParam& config) {
  return impl_->FlushVideoEncodeConfig(stream_type, config);
}

int32_t QumoNetwork::SetAudioEncodeConfig(const QumoAudioEncodeConfig& config) {
  return impl_->SetAudioEncodeConfig(config);
}

void QumoNetwork::SetAllowSwitchToHighPerformanceMode(int allow) {
  impl_->SetAllowSwitchToHighPerformanceMode(allow);
}

int32_t QumoNetwork::ExitRoom() { return impl_->ExitRoom(); }

void QumoNetwork::SwitchRoom(const QumoSwitchRoomConfig& config) { impl_->SwitchRoom(config); }

int32_t QumoNetwork::ReenterRoom(uint32_t delay_ms) { return impl_->ReenterRoom(delay_ms); }

void QumoNetwork::UpdatePrivateMapKey(const std::string& key) { impl_->UpdatePrivateMapKey(key); }

int32_t QumoNetwork::ConnectOtherRoom(const std::string& param) {
  return impl_->ConnectOtherRoom(param);
}

int32_t QumoNetwork::DisconnectOtherRoom() { return impl_->DisconnectOtherRoom(); }

int32_t QumoNetwork::ChangeRole(uint32_t role) { return impl_->ChangeRole(role); }

int32_t QumoNetwork::SendCustomJsonCMD(const std::string& json, const std::string& context) {
  return impl_->SendCustomJsonCMD(json, context);
}

int32_t QumoNetwork::sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable,
                                      bool ordered) {
  return impl_->sendCustomCmdMsg(cmd_id, data, reliable, ordered);
}

// The pointer is not dereferenced here, so null, the request to cancel, reaches the core as it is.
void QumoNetwork::setMixTranscodingConfig(const QumoTranscodingConfigInternal* config) {
  impl_->setMixTranscodingConfig(config);
}

void QumoNetwork::startPublishCDNStream(uint32_t app_id, uint32_t biz_id, const std::string& url) {
  impl_->startPublishCDNStream(app_id, biz_id, url);
}

void QumoNetwork::stopPublishCDNStream() { impl_->stopPublishCDNStream(); }

void QumoNetwork::startPublishing(const std::string& stream_id, uint32_t stream_type) {
  impl_->startPublishing(stream_id, stream_type);
}

void QumoNetwork::stopPublishing() { impl_->stopPublishing(); }

// Takes its own user, signature and callback, separate from those given to Init. The callback is
// again weak, so the caller has to keep it alive until the results have arrived.
int32_t QumoNetwork::StartSpeedTest(uint32_t sdk_app_id, const std::string& user_id,
                                    const std::string& user_sig,
                                    std::weak_ptr<QumoNetworkListener> callback) {
  return impl_->StartSpeedTest(sdk_app_id, user_id, user_sig, std::move(callback));
}

int32_t QumoNetwork::StopSpeedTest() { return impl_->StopSpeedTest(); }

void QumoNetwork::setEncodedDataProcessingListener(
    const std::shared_ptr<ZoIEncodedDataProcessingListener>& listener) {
  impl_->setEncodedDataProcessingListener(listener);
}

}  // namespace zomirel
