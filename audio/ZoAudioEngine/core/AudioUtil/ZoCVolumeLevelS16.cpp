/*
 * Meters PCM along two paths fed by the same peak in Process. For the level, Process itself closes
 * each window, maps the peak through LevelOf and keeps the highest result until GetLevelAndReset
 * takes it. For the energy, Process only gathers, and the window closes when GetEnergy is called.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"

#include <algorithm>
#include <cstdlib>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

namespace zomirel::audio {
namespace {
// Segment of each thousand of magnitude, and each segment's start in
// thousands: the level rises by 10 per segment, linearly inside it.
constexpr uint8_t kSegmentOfThousand[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                            7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr uint8_t kSegmentStart[11] = {0, 1, 2, 3, 4, 6, 10, 15, 19, 22, 32};
}  // namespace

uint16_t GetMaxAbsValueS16(const int16_t* samples, int32_t count) {
  if (samples == nullptr || count <= 0) return 0;
  int32_t peak = 0;
  // Widening first lets -32768 become 32768, which the return then clamps to 32767.
  for (int32_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i])));
  return static_cast<uint16_t>(std::min(peak, 32767));
}

ZoCVolumeLevelS16::ZoCVolumeLevelS16() = default;
ZoCVolumeLevelS16::~ZoCVolumeLevelS16() = default;

// This clears the window thresholds too, so SetFormat has to follow; until then every Process call
// with samples closes a level window.
void ZoCVolumeLevelS16::Reset() { *this = ZoCVolumeLevelS16(); }

void ZoCVolumeLevelS16::SetFormat(uint32_t sample_rate, uint32_t channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  // Clamping at 0 before the cast keeps a negative result from turning into a huge unsigned
  // threshold.
  processed_samples_threshold_for_level_ = static_cast<uint64_t>(std::max(
      0, SamplesInDuration(kLevelWindowMs, static_cast<int32_t>(sample_rate), static_cast<int32_t>(channels))));
  processed_samples_threshold_for_energy_ = static_cast<uint64_t>(std::max(
      0, SamplesInDuration(kEnergyWindowMs, static_cast<int32_t>(sample_rate), static_cast<int32_t>(channels))));
}

uint32_t ZoCVolumeLevelS16::LevelOf(uint16_t magnitude) {
  const uint32_t s = kSegmentOfThousand[std::min<uint32_t>(magnitude / 1000, 32)];
  const uint32_t start = kSegmentStart[s];
  // The last segment has no end of its own: it stops at 100.
  if (s + 1 >= sizeof(kSegmentStart)) return 100;
  const uint32_t next = kSegmentStart[s + 1];
  // Works in hundreds: 12500 is in segment 6, from 10 to 15 thousand, so 125 - 100 = 25, 25 * 10 /
  // 50 = 5, and the level is 65. At 32767, segment 9 gives 107 * 10 / 100 = 10, hence 100.
  const auto scaled = static_cast<int32_t>(magnitude / 100) - static_cast<int32_t>(10 * start);
  return 10 * s + static_cast<uint32_t>(scaled * 10 / static_cast<int32_t>((next - start) * 10));
}

void ZoCVolumeLevelS16::Process(const int16_t* samples, int32_t count) {
  if (samples == nullptr || count <= 0) return;
  const uint16_t m = GetMaxAbsValueS16(samples, count);
  abs_max_value_for_level_ = std::max(abs_max_value_for_level_, m);
  processed_samples_for_level += static_cast<uint64_t>(count);
  if (processed_samples_for_level >= processed_samples_threshold_for_level_) {
    processed_samples_for_level = 0;
    const uint16_t a = abs_max_value_for_level_;
    internal_abs_max_value_for_level_ = std::max(internal_abs_max_value_for_level_, LevelOf(a));
    // A quarter of the peak carries into the next window, so silence after 32000 is measured as
    // 8000, then 2000, 500 and so on.
    abs_max_value_for_level_ = a / 4;
  }
  max_pcm_sample_energy_ = std::max(max_pcm_sample_energy_, m);
  processed_samples_for_energy_ += static_cast<uint64_t>(count);
}

uint32_t ZoCVolumeLevelS16::GetLevelAndReset() {
  const uint32_t level = internal_abs_max_value_for_level_;
  // Only the reported maximum is cleared; the decaying peak stays, so the tail goes on after a
  // read.
  internal_abs_max_value_for_level_ = 0;
  return level;
}

uint16_t ZoCVolumeLevelS16::GetEnergy() {
  // Until the first window fills, the result is 0. A late read stretches the window, as its peak
  // covers everything since the last close.
  if (processed_samples_for_energy_ >= processed_samples_threshold_for_energy_) {
    processed_samples_for_energy_ = 0;
    last_max_pcm_sample_energy_ = max_pcm_sample_energy_;
    max_pcm_sample_energy_ = 0;
  }
  return last_max_pcm_sample_energy_;
}

}  // namespace zomirel::audio
