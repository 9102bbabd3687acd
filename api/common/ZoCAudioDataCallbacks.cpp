/*
 * Carries audio frames from the engine's callbacks into the capture-and-encode module, and packed
 * frames onward to the network's sink. A callback locks its weak module reference for the length
 * of one call, so the module cannot vanish halfway through.
 */
#include "api/common/ZoCAudioDataCallbacks.h"

#include "api/common/ZoCCaptureAndEnc.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/EncodedAudioPacketSender.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"

namespace zomirel {

void ZoCAudioCaptureDataCallback::OnAudioFrame(AudioFrame& frame) {
  auto module = module_.lock();
  if (!module) return;
  if (raw_) {
    module->onRecordPcmData(&frame);
  } else {
    module->onRecordSpeedPcmData(&frame);
  }
}

void ZoCEncodedAudioDataCallback::OnAudioFrame(AudioFrame& frame) {
  if (auto module = module_.lock()) module->onRecordEncData(&frame);
}

void ZoCAudioEncodeUlvoDataCallback::OnAudioFrame(AudioFrame& frame) {
  if (auto module = module_.lock()) module->onEncodeDataWithUlvdHeader(&frame);
}

bool AudioDataSender::SendEncodedAudio(const AudioFrame* frame) {
  if (frame == nullptr) return false;
  std::shared_ptr<void> sink;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<SinkManager::ISink> found;
    uint64_t extra = 0;
    if (SinkManager::GetInstance().QuerySink(SINK_AUDIO_ENCODE_COMPLETE, SinkManager::kLocalMemberId, kAudioStreamKey,
                                             &found, &extra)) {
      // Written only when the lookup succeeds. Otherwise the earlier registration is tried for as
      // long as it is alive.
      registration_ = found;
    }
    if (auto registration = registration_.lock()) sink = registration->Lock();
  }
  // From here the mutex is released, and the strong reference keeps the sink alive while it runs.
  if (!sink) return false;
  // The receiver keeps its own reference to the payload when it wants it
  // beyond this call; the frame's bytes are copied into it here.
  (*std::static_pointer_cast<ZoWeakMemberCallback<EncodedAudioPacket>>(sink))(audio::MakeEncodedAudioPacket(*frame));
  return true;
}

}  // namespace zomirel
