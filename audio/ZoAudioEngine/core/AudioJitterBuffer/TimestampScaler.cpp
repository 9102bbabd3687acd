/*
 * Converts each packet by its distance from the packet before it. The first packet after a reset
 * fixes an external and an internal reference pair; later ones scale the timestamp distance by the
 * rate ratio, count the sequence number in 2 ms steps, and become the new reference. ToExternal
 * applies the inverse ratio from the same references without moving them, so it fits timestamps
 * near the last packet. Rates should be set before packets arrive, as the references are not
 * rescaled.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampScaler.h"

#include <numeric>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimestampCompare.h"

namespace zomirel {

// Clearing the flag is enough, since the next packet overwrites the four references. The rates
// stay.
void TimestampScaler::Reset() { first_packet_received_ = false; }

void TimestampScaler::ToInternal(uint32_t* timestamp, uint16_t sequence_number, uint16_t* internal_sequence) {
  *internal_sequence = sequence_number;
  if (!first_packet_received_) {
    external_ref_ = *timestamp;
    internal_ref_ = *timestamp;
    external_sequence_ref_ = sequence_number;
    internal_sequence_ref_ = sequence_number;
    first_packet_received_ = true;
    return;
  }
  // A repeated timestamp or sequence number gets the last internal pair again, and the references
  // stay where they are.
  if (*timestamp == external_ref_ || sequence_number == external_sequence_ref_) {
    *timestamp = internal_ref_;
    *internal_sequence = internal_sequence_ref_;
    return;
  }
  // Kept because the next line overwrites the input, while the sequence conversion and the new
  // reference need the external value.
  const uint32_t external_timestamp = *timestamp;
  *timestamp = ToInternalTimestamp(external_timestamp, codec_);
  *internal_sequence = ToInternalSequence(external_timestamp, sequence_number);
  // Moves only now: both conversions above measure the distance from the previous packet.
  external_ref_ = external_timestamp;
  external_sequence_ref_ = sequence_number;
}

void TimestampScaler::ToInternal(Packet* packet) {
  if (packet == nullptr) return;
  ToInternal(&packet->frame.timestamp_sample, packet->frame.seq_number, &packet->internal_sequence_number);
}

void TimestampScaler::ToInternal(PacketList* packets) {
  if (packets == nullptr) return;
  // Front to back, as each packet is converted relative to the one before.
  for (auto& packet : *packets) ToInternal(packet.get());
}

uint32_t TimestampScaler::ToInternalTimestamp(uint32_t external_timestamp, int32_t /*codec*/) {
  if (ratio_numerator_ == ratio_denominator_ || ratio_denominator_ == 0) {
    // The reference follows, or later conversions back would use a stale one.
    internal_ref_ = external_timestamp;
    return external_timestamp;
  }
  const bool newer = IsNewerTimestamp(external_timestamp, external_ref_);
  const uint32_t distance = newer ? external_timestamp - external_ref_ : external_ref_ - external_timestamp;
  // 64 bits, as the distance times the numerator can exceed 32.
  const uint64_t scaled = static_cast<uint64_t>(distance) * static_cast<uint32_t>(ratio_numerator_) /
                          static_cast<uint32_t>(ratio_denominator_);
  uint32_t delta = static_cast<uint32_t>(scaled);
  // Integer scaling loses the fraction; a ratio that is not whole rounds up.
  if (ratio_numerator_ % ratio_denominator_ != 0) delta += 1;
  // With a ratio of 3/2, a distance of 320 gives 480 and the correction makes it 481; an older
  // packet moves the reference down in the same way.
  internal_ref_ = newer ? internal_ref_ + delta : internal_ref_ - delta;
  return internal_ref_;
}

uint32_t TimestampScaler::ToExternal(uint32_t internal_timestamp) const {
  // Before the first packet the references mean nothing, and a zero numerator could not be divided
  // by.
  if (!first_packet_received_ || ratio_numerator_ == 0) return internal_timestamp;
  if (IsNewerTimestamp(internal_timestamp, internal_ref_)) {
    // Rounding down drops the correction added on the way in: 481 * 2 / 3 gives 320 again.
    const uint64_t delta = static_cast<uint64_t>(internal_timestamp - internal_ref_) *
                           static_cast<uint32_t>(ratio_denominator_) / static_cast<uint32_t>(ratio_numerator_);
    return external_ref_ + static_cast<uint32_t>(delta);
  }
  const uint64_t delta = static_cast<uint64_t>(internal_ref_ - internal_timestamp) *
                         static_cast<uint32_t>(ratio_denominator_) / static_cast<uint32_t>(ratio_numerator_);
  return external_ref_ - static_cast<uint32_t>(delta);
}

uint16_t TimestampScaler::ToInternalSequence(uint32_t external_timestamp, uint16_t sequence_number) {
  if (external_timestamp == external_ref_) return sequence_number;
  // denominator_ is in kHz, so at 48 the step is 96 samples and a 20 ms packet of 960 advances by
  // 10.
  const uint32_t step = static_cast<uint32_t>(denominator_) * 2;  // samples of 2 ms
  if (step == 0) return sequence_number;
  // Timestamp and sequence number must both move forward here, and both backward in the branch
  // below.
  if (IsNewerTimestamp(external_timestamp, external_ref_) && sequence_number != external_sequence_ref_ &&
      IsNewerSequenceNumber(sequence_number, external_sequence_ref_)) {
    internal_sequence_ref_ = static_cast<uint16_t>(internal_sequence_ref_ + (external_timestamp - external_ref_) / step);
    return internal_sequence_ref_;
  }
  if (IsNewerTimestamp(external_ref_, external_timestamp) && sequence_number != external_sequence_ref_ &&
      IsNewerSequenceNumber(external_sequence_ref_, sequence_number)) {
    internal_sequence_ref_ = static_cast<uint16_t>(internal_sequence_ref_ - (external_ref_ - external_timestamp) / step);
    return internal_sequence_ref_;
  }
  // The two disagree about the direction, or the sequence number repeats: the external number
  // passes through and the internal reference stays.
  return sequence_number;
}

void TimestampScaler::SetRates(int32_t numerator_rate_hz, int32_t denominator_rate_hz) {
  numerator_ = numerator_rate_hz / 1000;
  denominator_ = denominator_rate_hz / 1000;
  // Timestamps scale by the exact ratio: 44100 Hz is not 44 kHz.
  const int32_t divisor = std::gcd(numerator_rate_hz, denominator_rate_hz);
  // 48000 and 44100 share 300, which gives 160/147. Two zero rates have the divisor 0 and leave a
  // ratio of 0/0, which ToInternalTimestamp passes through unscaled.
  ratio_numerator_ = divisor > 0 ? numerator_rate_hz / divisor : 0;
  ratio_denominator_ = divisor > 0 ? denominator_rate_hz / divisor : 0;
}

}  // namespace zomirel
