/*
 * Replaces the sequence number in a form-2 datagram with one from the receiving member key's own
 * 32-bit space. Renumber finds the key's space, then the stream within it, unwraps the sender's
 * number and shifts it into the stream's current stretch. The datagram is written only at the end,
 * so a refusal leaves it as it was.
 */
#include "service/RelayNumbering.h"

namespace zomirel::test {

namespace {

// Form 2: start byte 0x02, sequence at 3, tiny id at 9, extension length at
// 40; the stream type follows the extension and the frame time.
constexpr size_t kV2SequenceAt = 3;
constexpr size_t kV2TinyIdAt = 9;
constexpr size_t kV2ExtLengthAt = 40;
constexpr size_t kV2StreamTypeAfterExt = 46;
constexpr size_t kV2Overhead = 49;

uint64_t RelayReadBE(const std::string& bytes, size_t at, int count) {
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

bool RelayNumbering::Renumber(const std::string& member_key, const std::string& sender_key,
                              std::string* v2) {
  if (v2 == nullptr || v2->size() <= kV2Overhead || static_cast<uint8_t>((*v2)[0]) != 0x02) {
    return false;
  }
  const size_t ext = RelayReadBE(*v2, kV2ExtLengthAt, 2);
  if (v2->size() <= kV2Overhead + ext) return false;
  const uint64_t tiny_id = RelayReadBE(*v2, kV2TinyIdAt, 8);
  const auto stream_type = static_cast<uint8_t>((*v2)[kV2StreamTypeAfterExt + ext]);
  const uint32_t sequence = static_cast<uint32_t>(RelayReadBE(*v2, kV2SequenceAt, 4));

  auto [found, made] = spaces_.try_emplace(member_key);
  KeySpace& space = found->second;
  if (made) space.base = static_cast<uint32_t>(random_());
  Stream& stream = space.streams[{sender_key, tiny_id, stream_type}];
  const uint64_t in = stream.unwrapper.Unwrap(sequence);
  const uint64_t half = kStretch / 2;
  // Sums stand on both sides because the values are unsigned and a difference could wrap below
  // zero.
  const bool inside = stream.started && in + half > stream.in_middle && in < stream.in_middle + half;
  if (!inside) {
    if (space.stretches_used == kStretchCount) return false;
    // The 256 stretches of 2^24 numbers fill 2^32 exactly, so none overlap even when the sum wraps
    // past 32 bits.
    stream.out_middle = uint64_t{space.base} + space.stretches_used * kStretch + half;
    ++space.stretches_used;
    stream.in_middle = in;
    stream.started = true;
  }
  // With in_middle 5, an input of 7 gives out_middle + 2.
  const auto out = static_cast<uint32_t>(stream.out_middle + in - stream.in_middle);
  for (int i = 0; i < 4; ++i) (*v2)[kV2SequenceAt + i] = static_cast<char>(out >> (24 - 8 * i));
  return true;
}

}  // namespace zomirel::test
