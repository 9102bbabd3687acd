// One FEC group on the receiving side: the media and RS packets that arrived
// for it, each in the slot of its index in the code (media at sequence -
// base, parity at its Id), and the rebuilt media packets after Recover.
// Large and fixed: created only when an FEC packet opens a group.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecHeader.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioRSCodec.h"

namespace zomirel::audio {

class AudioFecDecodeGroup {
 public:
  static constexpr int32_t kSlotCount = 31;

  // `header` is the (checked) head of the RS packet that opens the group.
  explicit AudioFecDecodeGroup(const AudioFecHeader& header);
  virtual ~AudioFecDecodeGroup();

  AudioFecDecodeGroup(const AudioFecDecodeGroup&) = delete;
  AudioFecDecodeGroup& operator=(const AudioFecDecodeGroup&) = delete;

  // Stores a received RS packet (checked with CheckRSHeader) in slot Id;
  // the group header becomes its header. False when it does not fit.
  bool AddFecPacket(const AudioFecHeader& header, const uint8_t* rs_packet, int32_t len);
  // Stores a media packet of this group (at most 2048 bytes, zero-padded);
  // false when the sequence number is outside [base, base + N).
  bool AddMediaPacket(uint16_t seq, const uint8_t* data, int32_t len);

  // N > 0 and (seq - base) mod 65536 < N.
  bool ContainsSeq(uint16_t seq) const;
  bool HasEnoughPackets() const;
  int32_t FilledCount() const;
  // Rebuilds the N media packets; true when the code succeeded.
  bool Recover();
  int32_t last_error() const { return last_error_; }

  const AudioFecHeader& header() const { return header_; }
  // Rebuilt media packet i (Len bytes, zero-padded) after a successful Recover.
  const uint8_t* Output(int i) const;

 private:
  uint8_t* Slot(int i) { return slots_.get() + static_cast<size_t>(i) * kRSSlotSize; }

  AudioFecHeader header_;
  std::unique_ptr<uint8_t[]> output_;
  std::unique_ptr<uint8_t[]> slots_;
  AudioFecHeader slot_headers_[kSlotCount];
  AudioRSCodec code_;
  int32_t last_error_ = 0;
};

}  // namespace zomirel::audio
