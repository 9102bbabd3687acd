/*
 * Computes a mono plate reverb one sample at a time: a low-pass filter, early reflections taken
 * from a tapped delay line, then a pre-delay, four all-pass diffusers and a tank of two halves
 * that feed each other. Create sizes the lines and sets the filter rates before it applies a
 * preset, and Process relies on both. Later parameter changes write the same lines and filters
 * that Process reads, with no lock here, so the calls must not overlap.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioPlateReverb.h"

#include <algorithm>
#include <cmath>

namespace zomirel::audio {
namespace {

constexpr double kPlatePi = 3.14159265358979323846;
constexpr int32_t kPlatePreDelayDefault = 4410;
constexpr double kPlateDiffuserFactors[4] = {0.0048, 0.0036, 0.0127, 0.0093};
constexpr double kPlateEarlyLength = 0.089;
// Taps t2..t7; t1 (0.0199) is never read.
constexpr double kPlateEarlyTaps[6] = {0.0219, 0.0354, 0.0389, 0.0414, 0.0692, 0.0};

struct PlatePreset {
  float bandwidth_hz;
  float damping_hz;
  bool pre_delay;
  float size;
  float gain;
  float mix;
  float early_mix;
};

constexpr PlatePreset kPlatePresets[6] = {
    {9300, 9300, true, 0.75f, 1.0f, 0.5f, 0.5f},     {18500, 18500, false, 0.5f, 1.0f, 0.35f, 0.75f},
    {18500, 14820, true, 1.2f, 1.0f, 0.6f, 0.75f},   {18500, 18500, false, 0.25f, 1.0f, 0.35f, 0.75f},
    {18500, 18500, false, 0.05f, 1.5f, 0.35f, 0.75f}, {18500, 18500, false, 0.05f, 1.0f, 0.35f, 0.75f},
};

int32_t PlateLength(double value) {
  return std::clamp(static_cast<int32_t>(value), 0, AudioPlateReverb::kLineSamples);
}

void PlateClear(AudioPlateReverb::Line& line) {
  std::fill(line.buf.begin(), line.buf.end(), 0.0f);
  line.pos = 0;
}

// Empties the line as well, so a new length never replays samples laid out for the old one.
void PlateSetLine(AudioPlateReverb::Line& line, int32_t length, std::initializer_list<int32_t> taps) {
  PlateClear(line);
  line.length = length;
  line.tap_count = 0;
  for (int32_t tap : taps) {
    // A tap must stay inside the line it reads.
    line.taps[line.tap_count++] = std::clamp(tap, 0, std::max(length - 1, 0));
  }
}

// The four-times oversampled filter with damping 2 is stable only while
// f stays below about 0.83, that is a cut-off below 0.54 of the sample
// rate: the presets' 18.5 kHz would blow up at 32 kHz. Cut-offs at or above
// this limit are held at it; at 44.1 and 48 kHz no preset reaches it.
constexpr float kPlateMaxCutoffOfRate = 0.45f;

// f.rate is four times the sample rate, so the limit works out at 0.45 of the sample rate: 14400
// Hz at 32000 Hz, where 18500 is lowered, and 21600 Hz at 48000 Hz.
void PlateDesign(AudioPlateReverb::StateVariableFilter& f, float cutoff) {
  f.cutoff = std::min(cutoff, kPlateMaxCutoffOfRate * f.rate / 4.0f);
  f.f = static_cast<float>(2.0 * std::sin(kPlatePi * f.cutoff / f.rate));
}

float PlateFilter(AudioPlateReverb::StateVariableFilter& s, float x) {
  // Four passes over the same input give the filter its fourfold rate. The tiny constant keeps the
  // state from decaying into denormal floats, which can be very slow to compute.
  for (int pass = 0; pass < 4; ++pass) {
    s.low += s.f * s.band + 1e-25f;
    s.high = x - s.low - s.q * s.band;
    s.band += s.f * s.high;
  }
  return s.low;
}

// A length of 0 or 1 keeps the position at slot 0, so such a line still delays by one sample.
void PlateAdvance(int32_t& pos, int32_t length) {
  if (++pos >= length) pos = 0;
}

// Taps move in step with the write position. One that starts k slots ahead stays k ahead and reads
// a sample k steps newer than the oldest.
void PlateAdvanceTaps(AudioPlateReverb::Line& line) {
  for (int32_t i = 0; i < line.tap_count; ++i) PlateAdvance(line.taps[i], line.length);
}

float PlateDelay(AudioPlateReverb::Line& line, float x) {
  const float y = line.buf[static_cast<size_t>(line.pos)];
  line.buf[static_cast<size_t>(line.pos)] = x;
  PlateAdvance(line.pos, line.length);
  PlateAdvanceTaps(line);
  return y;
}

// The stored value includes the output, and the output subtracts the input with the same gain;
// this pairing keeps all frequencies at equal level while smearing them in time.
float PlateAllpass(AudioPlateReverb::Line& line, float x) {
  const float y = line.buf[static_cast<size_t>(line.pos)] - line.gain * x;
  line.buf[static_cast<size_t>(line.pos)] = x + line.gain * y;
  PlateAdvance(line.pos, line.length);
  PlateAdvanceTaps(line);
  return y;
}

float PlateTap(const AudioPlateReverb::Line& line, int i) { return line.buf[static_cast<size_t>(line.taps[i])]; }

}  // namespace

std::unique_ptr<AudioPlateReverb> AudioPlateReverb::Create(int32_t type, int32_t sample_rate) {
  if (type < 1 || type > 6 || sample_rate <= 0) return nullptr;
  std::unique_ptr<AudioPlateReverb> plate(new AudioPlateReverb(sample_rate));
  // Reset comes first because it gives the filters their rate and the pre-delay its default
  // length, which the preset then replaces.
  plate->Reset();
  plate->ApplyPreset(type);
  return plate;
}

AudioPlateReverb::AudioPlateReverb(int32_t sample_rate) : sample_rate_(static_cast<float>(sample_rate)) {}

void AudioPlateReverb::Reset() {
  const double fs = sample_rate_;
  for (StateVariableFilter* f : {&bandwidth_[0], &bandwidth_[1], &damping_[0], &damping_[1]}) {
    f->rate = 4.0f * sample_rate_;
    f->low = f->high = f->band = 0;
    PlateDesign(*f, f->cutoff);
  }
  PlateSetLine(pre_delay_, kPlatePreDelayDefault, {});
  for (int i = 0; i < 4; ++i) PlateSetLine(diffusers_[i], PlateLength(fs * kPlateDiffuserFactors[i]), {});
  PlateSetLine(early_, PlateLength(fs * kPlateEarlyLength),
               {PlateLength(fs * kPlateEarlyTaps[0]), PlateLength(fs * kPlateEarlyTaps[1]),
                PlateLength(fs * kPlateEarlyTaps[2]), PlateLength(fs * kPlateEarlyTaps[3]),
                PlateLength(fs * kPlateEarlyTaps[4]), PlateLength(fs * kPlateEarlyTaps[5])});
  ResetTank();
  feedback_left_ = feedback_right_ = 0;
}

// Lengths scale with size_, and each call silences the tank's lines, so changing the size cuts off
// the tail still sounding there.
void AudioPlateReverb::ResetTank() {
  const double fs = sample_rate_;
  const double s = size_;
  auto len = [&](double factor) { return PlateLength(fs * factor * s); };
  PlateSetLine(tank_ap_[0], len(0.02), {});
  PlateSetLine(tank_ap_[1], len(0.06), {len(0.006)});
  PlateSetLine(tank_ap_[2], len(0.03), {});
  PlateSetLine(tank_ap_[3], len(0.089), {len(0.031)});
  PlateSetLine(tank_delay_[0], len(0.15), {len(0.067)});
  PlateSetLine(tank_delay_[1], len(0.12), {len(0.036)});
  PlateSetLine(tank_delay_[2], len(0.14), {len(0.0089), len(0.099)});
  PlateSetLine(tank_delay_[3], len(0.11), {len(0.067)});
}

void AudioPlateReverb::SetSize(float value) {
  // Maps 0 to 0.05 and 1 to 1, so the tank does not shrink to nothing at size 0; 0.75 becomes
  // 0.7625.
  size_ = static_cast<float>(static_cast<double>(value) * 0.95 + 0.05);
  ResetTank();
}

void AudioPlateReverb::SetBandwidthCutoff(float hz) {
  PlateDesign(bandwidth_[0], hz);
  PlateDesign(bandwidth_[1], hz);
}

void AudioPlateReverb::SetDampingCutoff(float hz) {
  PlateDesign(damping_[0], hz);
  PlateDesign(damping_[1], hz);
}

void AudioPlateReverb::ApplyPreset(int32_t type) {
  if (type < 1 || type > 6) return;
  const PlatePreset& p = kPlatePresets[type - 1];
  SetBandwidthCutoff(p.bandwidth_hz);
  SetDampingCutoff(p.damping_hz);
  pre_delay_.length = p.pre_delay ? PlateLength(static_cast<int32_t>(sample_rate_ / 1000.0f * 100.0f)) : 0;
  pre_delay_.pos = 0;
  gain_ = p.gain;
  mix_ = p.mix;
  early_mix_ = p.early_mix;
  decay_ = 0.5f;
  SetParameter(5, p.size);
}

void AudioPlateReverb::SetParameter(int32_t index, float value) {
  // A NaN that got into the feedback would circulate in the tank for good.
  if (!std::isfinite(value)) return;
  // Damping, bandwidth and decay beyond [0, 1] would make the filters or
  // the tank's feedback unstable.
  if (index == 0 || index == 2 || index == 3) value = std::clamp(value, 0.0f, 1.0f);
  switch (index) {
    case 0:
      // Runs backwards: more damping means a lower cut-off, from 18500 Hz at 0 through 9300 Hz at
      // 0.5 to 100 Hz at 1.
      SetDampingCutoff((1.0f - value) * 18400.0f + 100.0f);
      break;
    case 1:
      density_ = value;
      break;
    case 2:
      SetBandwidthCutoff(value * 18400.0f + 100.0f);
      break;
    case 3:
      decay_ = value;
      break;
    case 4:
      pre_delay_.length = PlateLength(static_cast<int32_t>(sample_rate_ / 1000.0f * value * 200.0f));
      if (pre_delay_.pos >= std::max(pre_delay_.length, 1)) pre_delay_.pos = 0;
      break;
    case 5:
      SetSize(value);
      break;
    case 6:
      gain_ = value;
      break;
    case 7:
      mix_ = value;
      break;
    case 8:
      early_mix_ = value;
      break;
    default:
      break;
  }
}

void AudioPlateReverb::Process(const float* in, float* out, int32_t n) {
  // Stays below 1 for a decay of at most 1 (0.5 gives 0.40475, 1 gives 0.8045), so the tail dies
  // away instead of building up.
  const float feedback_factor = decay_ * 0.7995f + 0.005f;
  for (int32_t i = 0; i < n; ++i) {
    const float x = in[i];
    const float b = PlateFilter(bandwidth_[0], x);

    const float e0 = PlateDelay(early_, 0.8f * b);
    const double early_sum = static_cast<double>(e0) + 0.6 * PlateTap(early_, 0) + 0.4 * PlateTap(early_, 1) +
                             0.3 * PlateTap(early_, 2) + 0.3 * PlateTap(early_, 3) + 0.1 * PlateTap(early_, 4) +
                             0.1 * PlateTap(early_, 5) + 0.3 * b;
    const auto early = static_cast<float>(early_sum);

    float s = PlateDelay(pre_delay_, b);
    for (auto& diffuser : diffusers_) s = PlateAllpass(diffuser, s);

    // Each half takes the other's output from the previous sample, so the two feedback values may
    // be updated only after both halves have run.
    float left = PlateAllpass(tank_ap_[0], s + feedback_right_);
    left = PlateDelay(tank_delay_[0], left);
    left = PlateFilter(damping_[0], left);
    left = PlateAllpass(tank_ap_[1], left);
    left = PlateDelay(tank_delay_[1], left);

    float right = PlateAllpass(tank_ap_[2], s + feedback_left_);
    right = PlateDelay(tank_delay_[2], right);
    right = PlateFilter(damping_[1], right);
    right = PlateAllpass(tank_ap_[3], right);
    right = PlateDelay(tank_delay_[3], right);

    feedback_left_ = left * feedback_factor;
    feedback_right_ = right * feedback_factor;

    const float acc = PlateTap(tank_delay_[2], 0) + PlateTap(tank_delay_[2], 1) - PlateTap(tank_ap_[3], 0) +
                      PlateTap(tank_delay_[3], 0) - PlateTap(tank_delay_[0], 0) - PlateTap(tank_ap_[1], 0) -
                      PlateTap(tank_delay_[1], 0);
    // early_mix_ fades from the early reflections at 0 to the tank at 1, then mix_ fades from dry
    // to wet: 0.35 keeps 65 % of the input.
    const float wet = early + early_mix_ * (static_cast<float>(0.6 * acc) - early);
    out[i] = gain_ * (x + mix_ * (wet - x));
  }
}

}  // namespace zomirel::audio
