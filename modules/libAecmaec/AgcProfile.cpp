/*
 * Turns a preset number into flags and limits, then works out the gains those flags allow.
 * AgcProfile_Set writes flags, limits and tuning, while AgcProfile_Reset writes histories,
 * counters and running gains; neither does the other's part, so a profile needs both before the
 * per-frame calls. Per frame, the step, boost and band functions each compute one adjustment from
 * the shared AgcGainProfile, and AgcProfile_OutputGain clamps the gains and converts them to
 * integers. AgcProfile_Step only returns its dB step; the caller has to add it to auxGainDb.
 */
#include "modules/libAecmaec/AgcProfile.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace zomirel {
namespace {

constexpr float kMaxGainCeilingDb = 36.0f;
constexpr float kMinGainFloorDb = -20.0f;
constexpr float kAttenuationMin = 0.013f;
constexpr float kAttenuationMax = 1.0f;
// Matched by exact equality when a history is scanned, so the reset must store this very constant.
constexpr float kEmptyLevel = 123.0f;
// Works as a marker because real band targets are clamped to at most 1.0.
constexpr float kNoTarget = 1.1f;
// Must stay ascending, since BandOf stops at the first edge above the level.
constexpr float kBandEdges[kAgcProfileBands - 1] = {-58.0f, -48.0f, -40.0f, -32.0f, -24.0f, -16.0f};
constexpr float kBandCaps[kAgcProfileBands] = {1.0f, 1.0f, 1.0f, 1.0f, 0.95f, 0.85f, 0.82f};
constexpr float kPeakTargetDb = -6.0f;
constexpr float kQuietChange = 0.06f;
constexpr float kChange = 0.12f;
constexpr float kFloorRecovery = 0.001f;
constexpr float kBandSmoothing = 0.3f;  // share of the new target per frame
constexpr int32_t kFrameMs = 20;

constexpr AgcAuxTuning kTuneSpeech = {400, 240, 0.33f, -65.0f, 4.0f, 5.0f};
constexpr AgcAuxTuning kTuneMixed = {600, 240, 0.25f, -65.0f, 4.0f, 5.0f};
constexpr AgcAuxTuning kTuneSparse = {1000, 160, 0.2f, -65.0f, 4.0f, 5.0f};
constexpr float kAuxWindowDb = 6.0f;

bool AnyLaw(const AgcGainProfile& p) {
  return (p.flags & (kAgcProfileFlagAuxRatio | kAgcProfileFlagAuxOnly | kAgcProfileFlagBands | kAgcProfileFlagAux)) != 0;
}

bool AuxLaw(const AgcGainProfile& p) {
  return (p.flags & (kAgcProfileFlagAuxRatio | kAgcProfileFlagAuxOnly | kAgcProfileFlagAux)) != 0;
}

// parameters[3] is tested first and so wins over parameters[0]. The values are sums of flag bits:
// 88 is 0x40 + 0x10 + 8, 13 is 8 + 4 + 1. Attenuation is returned separately because flag 8 alone
// does not limit the main gain.
uint16_t FlagsOf(int32_t number, const float* parameters, bool* attenuating) {
  const bool third = parameters != nullptr && parameters[3] > 0.0f;
  const bool first = parameters != nullptr && parameters[0] > -0.5f;
  *attenuating = false;
  switch (number) {
    case -30:
      if (third) return 15;
      *attenuating = first;
      return first ? 88 : 72;
    case -20:
      if (third) return 15;
      *attenuating = first;
      return first ? 89 : 8;
    case kAgcProfileClampOnly:
      return kAgcProfileFlagClamp;
    case -1:
      *attenuating = true;
      return 48;
    case 10:
      if (third) return 15;
      return first ? 13 : 8;
    default:
      return 0;
  }
}

// Example: gain 2 and aux_gain 1 are 6 dB, so h is 0.83. With raise_share 0.5, a step of 1.2 gives
// 1.2^0.42, about 1.08; a step of 0.9 gives 0.9^-0.42, about 1.04.
float Boost(AgcGainProfile* p, float aux_gain, float gain, float step_factor, float raise_share) {
  if (p == nullptr || step_factor == 1.0f || !AnyLaw(*p)) return 1.0f;
  const double total = static_cast<double>(gain) * std::max(aux_gain, 1e-6f);
  // The lower bound keeps the logarithm finite for a gain of zero.
  const double db = 20.0 * std::log10(std::max(total, 1e-9));
  const double h = std::clamp(1.0 - db / kMaxGainCeilingDb, 0.0, 1.0);
  const double f = std::max(static_cast<double>(step_factor), 1e-9);
  const double factor = step_factor > 1.001f ? std::pow(f, raise_share * h) : std::pow(f, -0.5 * h);
  // Steps between 1.0 and 1.001 take the lowering formula, which yields slightly less than 1; this
  // lifts them back to 1.0.
  return static_cast<float>(std::max(factor, 1.0));
}

// A level on an edge belongs to the upper band: -58 gives 1, -30 gives 4.
int32_t BandOf(float mean_db) {
  int32_t b = 0;
  while (b < kAgcProfileBands - 1 && mean_db >= kBandEdges[b]) ++b;
  return b;
}

}  // namespace

void AgcProfile_Reset(AgcGainProfile* p) {
  if (p == nullptr) return;
  for (auto& band : p->bandLevels) std::fill(std::begin(band), std::end(band), kEmptyLevel);
  std::fill(std::begin(p->bandNext), std::end(p->bandNext), 0);
  std::fill(std::begin(p->bandTarget), std::end(p->bandTarget), kNoTarget);
  p->flag8Gain = p->flag8Floor = 1.0f;
  p->auxRaiseMs = p->auxLowerMs = 0;
  p->auxGainDb = 0.0f;
  p->speechShare = 1.0f;
}

int32_t AgcProfile_Set(AgcGainProfile* profile, int32_t number, const float* parameters, float max_gain_db,
                       float min_gain_db) {
  if (profile == nullptr) return -1;
  bool attenuating = false;
  profile->flags = FlagsOf(number, parameters, &attenuating);
  profile->flag8MinGain = kAttenuationMin;
  profile->flag8MaxGain = kAttenuationMax;
  if (attenuating) {
    profile->minGain = kAttenuationMin;
    profile->maxGain = kAttenuationMax;
  } else {
    const float max_db = std::min(max_gain_db, kMaxGainCeilingDb);
    // Limiting by max_db last keeps the range valid for std::clamp: a maximum of -30 dB with a
    // minimum of 0 dB gives -30 dB for both.
    const float min_db = std::min(max_db, std::max(min_gain_db, kMinGainFloorDb));
    profile->maxGain = static_cast<float>(std::pow(10.0, max_db / 20.0));
    profile->minGain = static_cast<float>(std::pow(10.0, min_db / 20.0));
  }
  profile->auxMinDb = 0.0f;
  profile->auxMaxDb = 30.0f;
  profile->auxStartDb = 10.0f;
  profile->tuning = kTuneSpeech;
  return 0;
}

float AgcProfile_BoostFactorNarrow(AgcGainProfile* p, float aux_gain, float gain, float step_factor) {
  return Boost(p, aux_gain, gain, step_factor, 0.5f);
}

float AgcProfile_BoostFactorWide(AgcGainProfile* p, float aux_gain, float gain, float step_factor) {
  return Boost(p, aux_gain, gain, step_factor, 1.0f);
}

float AgcProfile_Step(AgcGainProfile* p, int32_t request, int32_t* up_taken, int32_t* down_taken, float level,
                      float limit) {
  if (up_taken != nullptr) *up_taken = 0;
  if (down_taken != nullptr) *down_taken = 0;
  if (p == nullptr || !AuxLaw(*p)) return 0.0f;
  const AgcAuxTuning& t = p->tuning;
  if (request != 1 || level < t.quietDb) {
    p->auxRaiseMs = std::max(p->auxRaiseMs - kFrameMs, 0);
    p->auxLowerMs = std::max(p->auxLowerMs - kFrameMs, 0);
    return 0.0f;
  }
  if (level > limit) {
    // Frames on one side clear the other side's counter, so opposite deviations never add up.
    p->auxRaiseMs = 0;
    p->auxLowerMs += kFrameMs;
    // The delay must be exceeded, not just reached: at 20 ms a frame, 240 ms lets the 13th loud
    // frame step.
    if (p->auxLowerMs <= t.lowerDelayMs) return 0.0f;
    p->auxLowerMs = 0;
    if (down_taken != nullptr) *down_taken = 1;
    return -t.lowerSteps * t.stepDb;
  }
  if (level < limit - kAuxWindowDb) {
    p->auxLowerMs = 0;
    p->auxRaiseMs += kFrameMs;
    if (p->auxRaiseMs <= t.raiseDelayMs) return 0.0f;
    p->auxRaiseMs = 0;
    if (up_taken != nullptr) *up_taken = 1;
    return t.raiseSteps * t.stepDb;
  }
  // Inside the window the counters drain one frame at a time, so a brief spell on target does not
  // discard the whole count.
  p->auxRaiseMs = std::max(p->auxRaiseMs - kFrameMs, 0);
  p->auxLowerMs = std::max(p->auxLowerMs - kFrameMs, 0);
  return 0.0f;
}

void AgcProfile_TuneByRatio(AgcGainProfile* p, float ratio) {
  if (p == nullptr) return;
  // Running counters are kept, so a shorter delay can be exceeded on the very next frame.
  p->tuning = ratio >= 0.6f ? kTuneSpeech : ratio >= 0.3f ? kTuneMixed : kTuneSparse;
}

float AgcProfile_BandGain(AgcGainProfile* p, float mean_db, float max_db) {
  if (p == nullptr) return 1.0f;
  const int32_t b = BandOf(mean_db);
  float target;
  float change;
  if (b == 0) {
    target = p->flag8Floor;
    change = kQuietChange;
  } else {
    float* levels = p->bandLevels[b];
    // Stored before the scan, so the current frame already counts towards the loudest level.
    levels[p->bandNext[b]] = max_db;
    p->bandNext[b] = (p->bandNext[b] + 1) % kAgcProfileBandHistory;
    float loudest = -140.0f;
    for (int32_t i = 0; i < kAgcProfileBandHistory; ++i) {
      if (levels[i] != kEmptyLevel) loudest = std::max(loudest, levels[i]);
    }
    // A loudest level of -2 dB gives 10^(-4/20), about 0.63; one of -10 dB would need 1.58 and is
    // held at 1.0.
    const float wanted =
        std::clamp(static_cast<float>(std::pow(10.0, (kPeakTargetDb - loudest) / 20.0)), kAttenuationMin, 1.0f);
    float& smoothed = p->bandTarget[b];
    // The first target of a band is taken whole; later ones move 30% of the way, for example from
    // 0.63 to 0.74 when 1.0 is wanted.
    smoothed = smoothed > 1.0f ? wanted : smoothed + kBandSmoothing * (wanted - smoothed);
    target = std::min(smoothed, kBandCaps[b]);
    change = kChange;
  }
  // From 1.0 towards 0.63 the gain passes 0.88, 0.76 and 0.64.
  p->flag8Gain += std::clamp(target - p->flag8Gain, -change, change);
  p->flag8Gain = std::clamp(p->flag8Gain, p->flag8MinGain, p->flag8MaxGain);
  // Needs the updated gain: a new low pulls the floor down at once. When a pause has brought the
  // gain to the floor, both stand still until a louder band returns.
  p->flag8Floor = std::min(p->flag8Floor + kFloorRecovery, p->flag8Gain);
  return p->flag8Gain;
}

// Examples: 1 gives -25 dB (0.056), 2 gives -6 dB (0.50), -2 gives +2 dB (1.26).
float AgcProfile_DbToGain(float x) {
  float y;
  if (std::fabs(x) < 1.1f) {
    y = -25.0f * x;
  } else if (x >= 1.1f) {
    y = -(x + 4.0f);
  } else {
    y = -x;
  }
  return std::pow(10.0f, y / 20.0f);
}

void AgcProfile_OutputGain(AgcGainProfile* profile, int32_t* gain_out, int32_t* flag8_out, int32_t value,
                           float* gain) {
  if (profile == nullptr || gain == nullptr) return;
  const uint16_t flags = profile->flags;
  // The main gain is held in its range whatever is reported, so that it
  // cannot drift without bound while another gain is reported.
  float g = *gain;
  // Must precede the clamp, which would pass NaN through to the integer conversion.
  if (std::isnan(g)) g = profile->minGain;  // never report an undefined gain
  g = std::clamp(g, profile->minGain, profile->maxGain);
  *gain = g;
  if ((flags & kAgcProfileFlagClamp) != 0 || (flags & kAgcProfileFlagAuxOnly) == 0) {
    float scaled = g * kAgcProfileUnity;
    if ((flags & kAgcProfileFlagAux) != 0) {
      scaled = static_cast<float>(scaled * std::pow(10.0, profile->auxGainDb / 20.0));
    }
    // Truncates towards zero. 36 dB of main gain with 30 dB of auxiliary gain is about 131
    // million, well within int32_t.
    const int32_t reported = static_cast<int32_t>(scaled);
    profile->lastOutputGain = static_cast<float>(reported);
    if (gain_out != nullptr) *gain_out = reported;
  }
  if ((flags & kAgcProfileFlagBands) != 0) {
    profile->flag8Gain = std::clamp(profile->flag8Gain, profile->flag8MinGain, profile->flag8MaxGain);
    if (flag8_out != nullptr) *flag8_out = static_cast<int32_t>(profile->flag8Gain * kAgcProfileUnity);
  }
  // Comes last so that value replaces any main gain written above; lastOutputGain is not changed
  // by it.
  if ((flags & kAgcProfileFlagAuxOnly) != 0 && gain_out != nullptr) *gain_out = value;
}

}  // namespace zomirel
