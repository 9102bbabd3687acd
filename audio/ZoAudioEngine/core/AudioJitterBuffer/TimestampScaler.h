// Turns packet timestamps and sequence numbers into the jitter buffer's
// internal ones. Internal sequence numbers count 2 ms steps of media time,
// so a 20 ms packet advances them by 10 and a lost one shows as a gap.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Packet.h"

namespace zomirel {

class TimestampScaler {
 public:
  TimestampScaler() = default;
  virtual ~TimestampScaler() = default;

  // Forgets the references; the next packet sets them again.
  virtual void Reset();
  // One packet: `timestamp` becomes internal in place and
  // `internal_sequence` receives the internal sequence number.
  virtual void ToInternal(uint32_t* timestamp, uint16_t sequence_number, uint16_t* internal_sequence);
  // The record's frame timestamp becomes internal; its internal sequence
  // number is set.
  virtual void ToInternal(Packet* packet);
  virtual void ToInternal(PacketList* packets);
  virtual uint32_t ToInternalTimestamp(uint32_t external_timestamp, int32_t codec);
  virtual uint32_t ToExternal(uint32_t internal_timestamp) const;
  virtual uint16_t ToInternalSequence(uint32_t external_timestamp, uint16_t sequence_number);
  // Both given in Hz.
  virtual void SetRates(int32_t numerator_rate_hz, int32_t denominator_rate_hz);
  virtual void SetCodec(int32_t codec) { codec_ = codec; }

  bool first_packet_received() const { return first_packet_received_; }

 private:
  bool first_packet_received_ = false;
  int32_t numerator_ = 1;
  int32_t denominator_ = 1;
  int32_t ratio_numerator_ = 1;
  int32_t ratio_denominator_ = 1;
  int32_t codec_ = 0;
  uint32_t external_ref_ = 0;
  uint32_t internal_ref_ = 0;
  uint16_t external_sequence_ref_ = 0;
  uint16_t internal_sequence_ref_ = 0;
};

}  // namespace zomirel
