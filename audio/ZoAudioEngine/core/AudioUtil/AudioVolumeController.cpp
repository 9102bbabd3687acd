/*
 * Scales 16-bit PCM in place with a Q16.16 gain and, above 100 percent, adds a boost and a peak
 * limiter. Process holds the mutex for the whole frame and the private limiter methods rely on
 * that lock. Within ApplyLimiter, level detection, gain curve and smoothing must run in that
 * order, since each reads the scratch vector filled by the one before. The held level and smoothed
 * gain carry over to the next frame until the sample rate or channel count changes.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace zomirel::audio {
namespace {

// One entry more than 32768, so that the magnitude of -32768 has its own index, at 0 dB.
constexpr int32_t kLevelTableSize = 32769;
constexpr int kBoostSteps = 60;

// 20 * log10(i / 32768); entry 0 is minus infinity. Shared by every
// controller and filled once: the values never change, so there is nothing
// to gain from refilling it while other controllers read it.
const std::array<float, kLevelTableSize>& LevelTable() {
  static std::array<float, kLevelTableSize> table;
  static std::once_flag once;
  std::call_once(once, [] {
    table[0] = -std::numeric_limits<float>::infinity();
    for (int32_t i = 1; i < kLevelTableSize; ++i) {
      table[static_cast<size_t>(i)] = static_cast<float>(20.0 * std::log10(static_cast<double>(i) / 32768.0));
    }
  });
  return table;
}

// Entry k boosts by 0.5 * (k + 1) dB.
const std::array<float, kBoostSteps>& BoostTable() {
  static const std::array<float, kBoostSteps> table = [] {
    std::array<float, kBoostSteps> t{};
    for (int k = 0; k < kBoostSteps; ++k) t[static_cast<size_t>(k)] = static_cast<float>(std::pow(10.0, 0.5 * (k + 1) / 20.0));
    return t;
  }();
  return table;
}

int16_t SaturateS16(int64_t value) {
  return static_cast<int16_t>(std::clamp<int64_t>(value, -32768, 32767));
}

// Knee points just above -4.5 dB, kept as the exact float bit patterns the
// curve was tuned with.
float FloatFromBits(uint32_t bits) {
  float f;
  static_assert(sizeof(f) == sizeof(bits));
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

}  // namespace

int32_t VolumeToGainQ16(float ratio) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(ratio > 0.0f)) return 0;
  double x = ratio;
  // The constant 2 - cbrt(2) makes both branches meet at 2. A ratio of 4 gives 1.5874 + 0.7401 =
  // 2.3275, or 152534 in Q16.16.
  double gain = x <= 2.0 ? x * 65536.0 : (std::cbrt(x) + 2.0 - std::cbrt(2.0)) * 65536.0;
  gain = std::round(gain);  // halves away from zero
  // Tested while still a double, because converting an out-of-range double to int32_t is
  // undefined.
  if (gain >= 2147483647.0) return 0x7FFFFFFF;
  return static_cast<int32_t>(gain);
}

void ApplyGainQ16(int16_t* samples, int32_t length_bytes, int32_t gain_q16) {
  if (samples == nullptr || length_bytes < 2) return;
  // Both products fit 32 bits for any non-negative Q16.16 gain (whole part
  // at most 32767, fraction below 65536), which lets the loop vectorise.
  const int32_t whole = gain_q16 >> 16;
  const int32_t fraction = gain_q16 & 0xFFFF;
  const int32_t count = length_bytes / 2;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t s = samples[i];
    // The shift rounds down, so -1 at half gain stays -1. At gain 98304 a sample of 25000 gives
    // 25000 + 12500 = 37500 and is clamped to 32767.
    const int32_t v = s * whole + ((fraction * s) >> 16);
    samples[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
}

void MixS16(int16_t* destination, const int16_t* source, int32_t length_bytes) {
  if (destination == nullptr || source == nullptr || length_bytes < 2) return;
  const int32_t count = length_bytes / 2;
  for (int32_t i = 0; i < count; ++i) {
    destination[i] = SaturateS16(static_cast<int32_t>(destination[i]) + source[i]);
  }
}

AudioVolumeController::AudioVolumeController() = default;
AudioVolumeController::~AudioVolumeController() = default;

void AudioVolumeController::SetVolume(int32_t percent) {
  SetVolumeInternal(std::clamp(percent, 0, kMaxVolume));
}

void AudioVolumeController::SetVolumeInternal(int32_t percent) {
  // Volume and gain change under one lock, so Process cannot pair a new volume with an old gain.
  std::lock_guard<std::mutex> lock(mutex_);
  volume_ = percent;
  gain_ = VolumeToGainQ16(static_cast<float>(percent) / 100.0f);
}

// Restores the volume alone; the limiter keeps its levels and gain.
void AudioVolumeController::Reset() { SetVolumeInternal(kUnityVolume); }

int32_t AudioVolumeController::GetVolume() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return volume_;
}

float AudioVolumeController::VolumeToGain(int32_t percent) {
  // The result is the raw Q16.16 number as a float, so 150 gives 98304.0 rather than 1.5. The
  // percentage is not clamped here.
  return static_cast<float>(VolumeToGainQ16(static_cast<float>(percent) / 100.0f));
}

float AudioVolumeController::limiter_held_level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limiter_.held_level;
}

float AudioVolumeController::limiter_smoothed_gain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limiter_.smoothed_gain;
}

float AudioVolumeController::limiter_clip_level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limiter_.clip_level;
}

void AudioVolumeController::Process(AudioFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (volume_ == kUnityVolume) return;
  if (frame.buffer == nullptr || frame.data_size < 2) return;
  ApplyGainQ16(reinterpret_cast<int16_t*>(frame.buffer), frame.data_size, gain_);
  // The limiter receives samples already scaled and clamped. The excess over 100 selects the
  // boost: 101 uses entry 1, 1.0 dB, and 150 uses entry 50, 25.5 dB.
  if (volume_ > kUnityVolume) ApplyLimiter(frame, volume_ - kUnityVolume);
}

void AudioVolumeController::ApplyLimiter(AudioFrame& frame, int32_t boost_index) {
  AudioVolumeLimiter& l = limiter_;
  const uint32_t rate = frame.sample_rate > 0 ? static_cast<uint32_t>(frame.sample_rate) : 0;
  const uint32_t channels = frame.channels > 0 ? static_cast<uint32_t>(frame.channels) : 0;
  // Compared before the early returns, so even a frame without a valid format discards the old
  // state, and the next valid one starts fresh.
  if (rate != l.sample_rate || channels != l.channels) {
    l.sample_rate = rate;
    l.channels = channels;
    InitLimiter();
  }
  if (rate == 0 || channels == 0) return;
  if (!l.initialised) InitLimiter();
  if (channels != 1 && channels != 2) return;
  const size_t n = static_cast<size_t>(frame.data_size / 2);
  const size_t frames = n / channels;
  if (frames == 0) return;
  boost_index = std::clamp(boost_index, 0, kBoostSteps - 1);

  ResizeBuffers(n);
  int16_t* samples = reinterpret_cast<int16_t*>(frame.buffer);
  const float boost = BoostTable()[static_cast<size_t>(boost_index)];
  // Kept in 32 bits so that peaks above full scale reach the detector unclipped.
  for (size_t i = 0; i < n; ++i) l.boosted[i] = static_cast<int32_t>(static_cast<float>(samples[i]) * boost);

  DetectLevel(frames, channels);
  ApplyGainCurve(frames);
  SmoothGain(frames);

  for (size_t f = 0; f < frames; ++f) {
    // Both channels of a frame share one gain, which preserves the stereo balance.
    const float g = l.smoothed_gains[f];
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t i = f * channels + c;
      const float out = std::trunc(static_cast<float>(l.boosted[i]) * g);
      // The smoothed gain lags behind sudden peaks, so the product can still exceed 16 bits.
      samples[i] = static_cast<int16_t>(std::clamp(out, -32768.0f, 32767.0f));
    }
  }
}

// The caller must store the sample rate first: the smoothing factors and the fall rate are derived
// from it.
void AudioVolumeController::InitLimiter() {
  AudioVolumeLimiter& l = limiter_;
  l.first_slope = 1.0f;
  l.output_at_zero_db = -3.0f;
  l.knee_points[0][0] = -4.5f;
  l.knee_points[0][1] = -4.5f;
  l.knee_points[1][0] = FloatFromBits(0xC08FEB8Du);
  l.knee_points[1][1] = FloatFromBits(0xC08FEB8Eu);
  l.knee_point_count = 2;
  l.attack_ms = 1.0f;
  l.release_ms = 130.0f;
  l.limit_mode = 1;
  l.held_level = -150.0f;
  l.fall_ms = 250.0f;
  l.smoothed_gain = 1.0f;
  l.last_target_gain = 1.0f;
  ComputeGainCurve();
  // The held level falls 80 dB in fall_ms. At 48 kHz and 250 ms that is 80000 / 12000000, about
  // 0.0067 dB per sample.
  l.fall_per_sample = l.sample_rate > 0 ? 80000.0f / (static_cast<float>(l.sample_rate) * l.fall_ms) : 0.0f;
  LevelTable();
  l.initialised = true;
}

// Turns the knee points into one line per segment. Each slope has 1 subtracted because the line
// yields gain, output minus input, and not the output level.
void AudioVolumeController::ComputeGainCurve() {
  AudioVolumeLimiter& l = limiter_;
  const uint32_t count = std::min<uint32_t>(l.knee_point_count, AudioVolumeLimiter::kMaxKnees);
  l.knee_count = count;
  const float s0 = l.first_slope;
  const float c = l.output_at_zero_db;
  for (uint32_t i = 0; i < count; ++i) l.knee_levels[i] = l.knee_points[i][0];
  if (count > 0) {
    l.slopes[0] = s0 - 1.0f;
    l.intercepts[0] = l.knee_points[0][1] - s0 * l.knee_points[0][0];
    for (uint32_t i = 0; i + 1 < count; ++i) {
      const float x0 = l.knee_points[i][0], y0 = l.knee_points[i][1];
      const float x1 = l.knee_points[i + 1][0], y1 = l.knee_points[i + 1][1];
      l.slopes[i + 1] = (y1 - y0) / (x1 - x0) - 1.0f;
      l.intercepts[i + 1] = (y0 * x1 - x0 * y1) / (x1 - x0);
    }
    const float xl = l.knee_points[count - 1][0], yl = l.knee_points[count - 1][1];
    // The last line runs from the final knee through the output at 0 dB, so that knee must not lie
    // at 0 dB itself.
    l.slopes[count] = (yl - c) / xl - 1.0f;
    l.intercepts[count] = c;
  } else {
    l.slopes[0] = s0 - 1.0f;
    l.intercepts[0] = c;
  }
  if (l.limit_mode >= 2) l.limit_mode = 0;
  const float last_slope = l.slopes[count];
  // Finds the input level at which the last line reaches 0 dB output: with -3 dB and a slope near
  // 0.333 that is about 9.01 dB. The value -1 switches the clip branch off.
  l.clip_level = last_slope + 1.0f > 0.0f ? -c / (last_slope + 1.0f) : -1.0f;
  if (l.sample_rate > 0) {
    const double fs = l.sample_rate;
    const double base = 1.0 - 0.95;
    // The factor leaves 5 percent of a gain step after the given time: for 1 ms at 48 kHz, a to
    // the power 48 is 0.05.
    const float a = static_cast<float>(std::pow(base, 1.0 / (l.attack_ms / 1000.0 * fs)));
    const float r = static_cast<float>(std::pow(base, 1.0 / (l.release_ms / 1000.0 * fs)));
    l.attack[0] = 1.0f - a;
    l.attack[1] = a;
    l.release[0] = 1.0f - r;
    l.release[1] = r;
  } else {
    l.attack[0] = l.attack[1] = l.release[0] = l.release[1] = 0.5f;
  }
}

void AudioVolumeController::ResizeBuffers(size_t samples) {
  AudioVolumeLimiter& l = limiter_;
  // The vectors grow together and do not shrink, so checking one of them is enough.
  if (l.boosted.size() >= samples) return;
  l.boosted.resize(samples);
  l.levels.resize(samples);
  l.gains_db.resize(samples);
  l.gains.resize(samples);
  l.smoothed_gains.resize(samples);
}

void AudioVolumeController::DetectLevel(size_t frames, uint32_t channels) {
  AudioVolumeLimiter& l = limiter_;
  const auto& table = LevelTable();
  float previous = l.held_level;
  for (size_t f = 0; f < frames; ++f) {
    int64_t m = std::llabs(static_cast<int64_t>(l.boosted[f * channels]));
    if (channels == 2) m = std::max<int64_t>(m, std::llabs(static_cast<int64_t>(l.boosted[f * 2 + 1])));
    // Boosted peaks can lie beyond the table and are computed directly; 65536 gives about +6 dB.
    const float level = m <= 32768 ? table[static_cast<size_t>(m)]
                                    : static_cast<float>(20.0 * std::log10(static_cast<double>(m) / 32768.0));
    // Rises at once but falls at a fixed rate. Silence reads as minus infinity and loses the
    // comparison, so the held level stays finite.
    previous = std::max(level, previous - l.fall_per_sample);
    l.levels[f] = previous;
  }
  l.held_level = previous;
}

void AudioVolumeController::ApplyGainCurve(size_t frames) {
  AudioVolumeLimiter& l = limiter_;
  const uint32_t knees = l.knee_count;
  for (size_t f = 0; f < frames; ++f) {
    const float level = l.levels[f];
    uint32_t segment = knees;
    for (uint32_t j = 0; j < knees; ++j) {
      // A level equal to a knee belongs to the segment below it; above every knee the last segment
      // stays selected.
      if (level <= l.knee_levels[j]) {
        segment = j;
        break;
      }
    }
    float db = l.slopes[segment] * level + l.intercepts[segment];
    // Past the clip level the line would end above full scale. At 20 dB it takes off about 16.3
    // dB, whereas -level brings the output to exactly 0 dB.
    if (l.limit_mode == 1 && l.clip_level > 0.0f && level > l.clip_level) db = -level;
    l.gains_db[f] = db;
    l.gains[f] = std::pow(10.0f, db / 20.0f);
  }
}

void AudioVolumeController::SmoothGain(size_t frames) {
  AudioVolumeLimiter& l = limiter_;
  float g = l.smoothed_gain;
  float target = l.last_target_gain;
  for (size_t f = 0; f < frames; ++f) {
    target = l.gains[f];
    // A falling gain uses the fast attack factors to catch peaks, a rising one the slow release
    // factors to avoid audible pumping.
    if (target <= g) {
      g = l.attack[1] * g + l.attack[0] * target;
    } else {
      g = l.release[1] * g + l.release[0] * target;
    }
    l.smoothed_gains[f] = g;
  }
  l.smoothed_gain = g;
  l.last_target_gain = target;
}

}  // namespace zomirel::audio
