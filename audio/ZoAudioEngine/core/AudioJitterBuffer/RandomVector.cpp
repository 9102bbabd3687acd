/*
 * Fills buffers with repeatable noise by stepping a seed through a fixed table.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/RandomVector.h"

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEqTables.h"

namespace zomirel {

void RandomVector::Reset() {
  seed_ = 777;
  seed_increment_ = 1;
}

void RandomVector::Generate(size_t length, int16_t* output) {
  for (size_t i = 0; i < length; ++i) {
    // The seed moves before the read, so the first sample after Reset is entry 778 & 255 = 10.
    seed_ += static_cast<uint32_t>(seed_increment_);
    output[i] = kNetEqRandomTable[seed_ & (kRandomTableSize - 1)];
  }
}

void RandomVector::IncreaseSeedIncrement(int16_t increase_by) {
  seed_increment_ = static_cast<int16_t>((seed_increment_ + increase_by) & (kRandomTableSize - 1));
}

}  // namespace zomirel
