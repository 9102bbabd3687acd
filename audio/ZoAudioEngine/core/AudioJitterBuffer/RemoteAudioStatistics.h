// One member's audio receive statistics as the jitter buffers feed them; the
// audio engine publishes them under numeric status keys. Held weakly: a
// buffer never calls one that is gone. Every recording call does nothing
// unless an implementation takes it up, so a fake overrides only what it
// looks at.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel {

class RemoteAudioStatistics {
 public:
  virtual ~RemoteAudioStatistics() = default;
  // Loss and residual loss (after recovery) in percent, and the number of
  // packets dropped as too late.
  virtual void GetLossRates(int32_t* loss_percent, int32_t* residual_loss_percent, uint32_t* dropped) = 0;

  virtual void Reset() {}
  virtual void SetBlockThreshold(int32_t /*threshold_ms*/) {}
  // Once per pull: whether the packet buffer was empty, the played audio low
  // and silent.
  virtual void RTCBlockCalculate(bool /*buffer_empty*/, bool /*low_level*/, bool /*silent*/) {}
  virtual void SetInbandFecDecoding(bool /*enabled*/) {}
  // Decode modes 2 and 3 count as recovered.
  virtual void AddDecodedFrame(uint16_t /*seq_number*/, int32_t /*decode_mode*/) {}
  virtual void MarkBlockBegin(uint64_t /*now_ms*/) {}
  virtual void MarkBlockEnd(uint64_t /*now_ms*/) {}
  virtual void AddCounter10300() {}
  virtual void AddCounter10301() {}
  virtual void SetValue10302(int32_t /*code*/) {}
  virtual void AddCacheSample(int32_t /*cache_ms*/) {}
  virtual void AddDelaySample(int32_t /*delay_ms*/) {}
  virtual void SetValue10109(int32_t /*target_ms*/) {}
  virtual void AddTargetDelaySample(int32_t /*target_packets*/) {}
  virtual void AddReceivedPacket(const AudioFrame& /*frame*/) {}
  // The packets one cycle takes out for decoding.
  virtual void ExtractPackets(const PacketList& /*packets*/) {}
  virtual void SetValue10204(int32_t /*recovered_percent*/) {}
  virtual void AddValue10205(int32_t /*dropped*/) {}
  virtual void AddQualitySample(int32_t /*operation*/) {}
  virtual void SetSpeedState(int32_t /*state*/) {}
  virtual void SetSampleRate(int32_t /*rate*/) {}
  virtual void SetChannels(int32_t /*channels*/) {}
  // The frame length in ms.
  virtual void SetCodecType(int32_t /*frame_len_ms*/) {}
  virtual void AddLostSequences(const std::vector<uint16_t>& /*sequence_numbers*/) {}
  virtual void SetPlayMode(bool /*realtime*/) {}
};

}  // namespace zomirel
