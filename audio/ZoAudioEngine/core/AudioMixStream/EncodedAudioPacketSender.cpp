/*
 * Turns each encoded frame into a packet and hands it to the sink registered for the local
 * member's encoded audio. The sink is looked up anew for every frame, so it may be registered or
 * removed while the stream runs. Frames without a sink are only counted.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/EncodedAudioPacketSender.h"

#include "basic/module/sink/ZoCSinkManager.h"
#include "qumo/src/QumoNetwork/ZoWeakMemberCallback.h"

namespace zomirel::audio {

EncodedAudioPacket MakeEncodedAudioPacket(const AudioFrame& frame) {
  EncodedAudioPacket packet;
  packet.timestamp = frame.timestamp_ms;
  packet.sequence_number = frame.seq_number;
  packet.frame_type = static_cast<uint32_t>(frame.frame_type);
  // A frame without data still gives a packet, with an empty payload.
  if (frame.buffer != nullptr && frame.data_size > 0) {
    packet.payload = ZoCopyOnWriteBuffer(frame.buffer, static_cast<size_t>(frame.data_size));
  }
  packet.stream_format = 0;
  packet.codec_format = 0;
  packet.packet_type = 0;
  packet.has_header = 0;
  return packet;
}

void ZoCAudioEncodeUlvoDataCallback::OnAudioFrame(AudioFrame& frame) {
  std::weak_ptr<SinkManager::ISink> handle;
  uint64_t extra = 0;
  std::shared_ptr<void> sink;
  if (SinkManager::GetInstance().QuerySink(SINK_AUDIO_ENCODE_COMPLETE, SinkManager::kLocalMemberId,
                                           kAudioStreamKey, &handle, &extra)) {
    // This strong reference keeps the sink alive until the call below has returned.
    if (auto locked = handle.lock()) sink = locked->Lock();
  }
  // No network to take the packet yet (not in a room): it is dropped.
  if (!sink) {
    ++unsent_;
    return;
  }
  // The sink is held as void, so whoever registers it must supply exactly the callback type cast
  // to here.
  const EncodedAudioPacket packet = MakeEncodedAudioPacket(frame);
  (*std::static_pointer_cast<ZoWeakMemberCallback<EncodedAudioPacket>>(sink))(packet);
  ++sent_;
}

}  // namespace zomirel::audio
