/*
 * Collects the packets of one FEC group and rebuilds its media. Add calls file each packet into a
 * fixed 2048-byte slot and mark the slot's header as filled. Once N slots are filled, Recover
 * passes them to the Reed-Solomon code, and Output points into the result. The current group
 * header sets both the sequence window and the spacing of the output.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFecDecodeGroup.h"

#include <algorithm>
#include <cstring>

namespace zomirel::audio {

AudioFecDecodeGroup::AudioFecDecodeGroup(const AudioFecHeader& header)
    : header_(header),
      output_(new uint8_t[static_cast<size_t>(kRSMaxMediaPackets) * kRSSlotSize]()),
      slots_(new uint8_t[static_cast<size_t>(kSlotCount) * kRSSlotSize]()) {}

AudioFecDecodeGroup::~AudioFecDecodeGroup() = default;

bool AudioFecDecodeGroup::AddFecPacket(const AudioFecHeader& header, const uint8_t* rs_packet, int32_t len) {
  // The length test covers the 10-byte head plus Len bytes, which is all that the copy below
  // reads.
  if (rs_packet == nullptr || header.Id >= kSlotCount || header.Len > kRSSlotSize ||
      len < header.Len + kRSHeadSize)
    return false;
  header_ = header;
  slot_headers_[header.Id] = header;
  std::memcpy(Slot(header.Id), rs_packet + kRSHeadSize, header.Len);
  // Clears what a longer packet may have left in this slot.
  std::memset(Slot(header.Id) + header.Len, 0, static_cast<size_t>(kRSSlotSize - header.Len));
  return true;
}

bool AudioFecDecodeGroup::AddMediaPacket(uint16_t seq, const uint8_t* data, int32_t len) {
  if (!ContainsSeq(seq) || data == nullptr || len < 0) return false;
  // The cast keeps the index right across wraparound: base 65534 and sequence 1 give 3.
  const int index = static_cast<uint16_t>(seq - header_.base_seq);
  const int32_t n = std::min(len, kRSSlotSize);
  std::memcpy(Slot(index), data, static_cast<size_t>(n));
  std::memset(Slot(index) + n, 0, static_cast<size_t>(kRSSlotSize - n));
  AudioFecHeader& h = slot_headers_[index];
  // Decode checks every slot header it takes, so a media slot borrows the group's parameters.
  h = header_;
  h.Id = static_cast<uint8_t>(index);
  h.type = kRSPacketType;
  return true;
}

bool AudioFecDecodeGroup::ContainsSeq(uint16_t seq) const {
  return header_.N > 0 && static_cast<uint16_t>(seq - header_.base_seq) < header_.N;
}

int32_t AudioFecDecodeGroup::FilledCount() const {
  int32_t n = 0;
  for (const auto& h : slot_headers_)
    if (h.type == kRSPacketType) ++n;
  return n;
}

bool AudioFecDecodeGroup::HasEnoughPackets() const { return FilledCount() >= header_.N; }

bool AudioFecDecodeGroup::Recover() {
  if (!HasEnoughPackets()) return false;
  // Filled slots in index order: media first, then parity by Id.
  AudioFecHeader headers[kSlotCount];
  const uint8_t* data[kSlotCount];
  int count = 0;
  const int last = std::min<int>(header_.N + header_.M, kSlotCount);
  for (int i = 0; i < last; ++i) {
    // Decode stops after N inputs, so received media are used before any parity.
    if (slot_headers_[i].type != kRSPacketType) continue;
    headers[count] = slot_headers_[i];
    data[count] = Slot(i);
    ++count;
  }
  last_error_ = code_.Decode(header_, headers, data, count, output_.get());
  return last_error_ == 0;
}

const uint8_t* AudioFecDecodeGroup::Output(int i) const {
  if (i < 0 || i >= header_.N || i >= kRSMaxMediaPackets) return nullptr;
  // Decode packs packets Len bytes apart, not 2048: with Len 100, packet 3 starts at byte 300.
  return output_.get() + static_cast<size_t>(i) * std::min<int>(header_.Len, kRSSlotSize);
}

}  // namespace zomirel::audio
