// Sending side of the audio FEC: collects each group of N packed media
// packets (header included) and hands up to M Reed-Solomon packets to its
// callback, from which any N packets of the group rebuild the rest.
// Counts set by SetRatio apply from the next group; FEC counts above N send
// the parity packets again with new sequence numbers. FEC sequence numbers
// continue from one encoder to the next in the process.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecHeader.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioRSCodec.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioFECEncoderCallback {
 public:
  virtual ~AudioFECEncoderCallback() = default;
  // The frame views the encoder's slot; valid until the next EncodeOneFrame.
  virtual void OnFECPacket(AudioFrame& frame) = 0;
};

class AudioFECEncoder {
 public:
  static constexpr int32_t kMaxMediaPacketSize = 2036;

  AudioFECEncoder();
  virtual ~AudioFECEncoder();

  AudioFECEncoder(const AudioFECEncoder&) = delete;
  AudioFECEncoder& operator=(const AudioFECEncoder&) = delete;

  void SetCallback(std::weak_ptr<AudioFECEncoderCallback> callback);
  // -1 (logged) when m > 2n; else media count min(n, 10), FEC count min(m, 20).
  int32_t SetRatio(int32_t media_count, int32_t fec_count);
  // 0, or -1 for an empty or oversized packet or a group that fails the
  // code's limits (its FEC packets are lost, nothing else).
  int32_t EncodeOneFrame(const AudioFrame& packed_media);

  uint8_t media_count() const { return conf_k_; }
  uint8_t fec_count() const { return conf_m_; }
  uint16_t fec_seq() const { return fec_seq_; }
  static uint16_t LastFecSeq();

 private:
  uint8_t* MediaSlot(int i) { return media_.get() + static_cast<size_t>(i) * kRSSlotSize; }
  uint8_t* FecSlot(int i) { return fec_.get() + static_cast<size_t>(i) * kRSSlotSize; }

  std::weak_ptr<AudioFECEncoderCallback> callback_;
  AudioRSCodec code_;
  std::unique_ptr<uint8_t[]> media_;
  uint8_t group_k_ = 0;
  uint8_t group_m_ = 0;
  uint8_t collected_ = 0;
  uint32_t longest_ = 0;
  uint8_t conf_k_ = 0;
  uint8_t conf_m_ = 0;
  uint16_t seqs_[kRSMaxMediaPackets] = {};
  uint16_t fec_seq_ = 0;
  std::unique_ptr<uint8_t[]> fec_;
};

}  // namespace zomirel::audio
