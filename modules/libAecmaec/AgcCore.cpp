/*
 * Runs the adaptive gain control on one block of 16-bit audio per call. Each call meters the
 * block, follows noise floors and peaks, searches for a voiced lag, and turns these into a gain
 * step that timers may delay. The resulting gain goes to the caller as a number; the audio itself
 * is copied, gated or sent through the output curve according to the mode bits. Init clears the
 * running state, and Config derives filters, meters and curve from the instance settings.
 * Trackers, counters and holds in AgcCore carry over between calls, so the order of updates within
 * a call matters.
 */
#include "modules/libAecmaec/AgcCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "modules/libAecmaec/AgcInst.h"
#include "modules/libAecmaec/LevelTracker.h"
#include "modules/libAecmaec/SpeechDecision.h"

namespace zomirel {
namespace {

// Timers advance by this amount per call whatever the sample count, so the millisecond values hold
// only when the caller passes 20 ms blocks.
constexpr int32_t kFrameMs = 20;
// Reached after 850 calls that are not frozen; from then on holds are longer and the early
// lowering schedule ends.
constexpr int32_t kStartupMs = 17000;
constexpr int32_t kGateFrames = 4;  // quiet frames the noise gate lets pass
constexpr float kNoExternalLevel = 0.0f;  // levels above this mean "none"
// Speech level the auxiliary gain aims at (the top of its window), and the
// weight of one frame in the share of speech frames (about 1 s).
constexpr float kAuxTargetDb = -18.0f;
constexpr float kSpeechShareWeight = 0.02f;

float Db(float linear) { return 20.0f * std::log10(linear); }

bool Frozen(const AgcCore& c) { return c.assist.frozen != 0; }

// Stops at zero instead of going negative: 10 counted down by 20 gives 0.
int32_t CountDown(int32_t v, int32_t by) { return v >= by ? v - by : 0; }

// The input as received through the classifier filter into `filtered`,
// in blocks the filter takes; without a table the input passes as it is.
void ClassifierFilter(AgcCore* c, const int16_t* in, int32_t samples, int32_t channels, int16_t* filtered) {
  if (c->classifierReady == 0) {
    std::memcpy(filtered, in, sizeof(int16_t) * samples);
    return;
  }
  // The filter limit is per channel while samples counts interleaved values, hence the factor;
  // stereo pairs therefore stay together across blocks.
  const int32_t block = kIirFilterMaxBlock * channels;
  for (int32_t at = 0; at < samples; at += block) {
    const int32_t n = std::min(block, samples - at);
    // A refused block is copied through, so the search still gets defined samples for it.
    if (IirFilter_Process(&c->classifierFilter, in + at, n, filtered + at) != 0) {
      std::memcpy(filtered + at, in + at, sizeof(int16_t) * n);
    }
  }
}

// Lag of a voiced frame at 8 kHz, or 0: the filtered frame, its second
// channel for stereo, resampled to 8 kHz.
int32_t VoicedLag(AgcCore* c, const int16_t* in, int32_t samples, int32_t channels) {
  int16_t filtered[kAgcMaxSamples];
  ClassifierFilter(c, in, samples, channels, filtered);
  int32_t n = samples;
  if (channels == 2) {
    n = samples / 2;
    // Compacts in place: the read index 2i+1 stays ahead of the write index i, so no sample is
    // overwritten before it is read.
    for (int32_t i = 0; i < n; ++i) filtered[i] = filtered[2 * i + 1];
  }
  int16_t narrow[kAgcMaxSamples + 8];
  int32_t narrow_n = n;
  if (c->sampleRate != 8000) {
    if (c->toNarrow.kernel == nullptr) return 0;
    // The output holds (L/M + 1) x n samples; at most 8 kHz from any higher rate.
    if (c->sampleRate < 8000) return 0;
    RationalResampler_Process(&c->toNarrow, filtered, n, narrow, &narrow_n);
  } else {
    std::memcpy(narrow, filtered, sizeof(int16_t) * n);
  }
  // Too little audio for a full voicing frame counts as unvoiced; with more than enough, only the
  // newest kVoicingFrame samples are searched.
  if (narrow_n < kVoicingFrame) return 0;
  return VoicingDetector_Process(&c->voicing, narrow + narrow_n - kVoicingFrame);
}

// Returns a positive step in dB, built by scaling the base step u. A lower reference, a lower
// speech estimate and recent voicing with low peaks each enlarge it. In the first five rounds with
// u 1.03, ref -65, est -16, voiced and peak -20, it is 1.03 x 1.8 x 1.2 x 3, about 6.7 dB.
float RaiseStep(AgcCore* c, float ref, float est, float u) {
  float step;
  const float peak = c->meanPeakDb;
  if (c->raiseRounds < 5) {
    ++c->raiseRounds;
    step = u * (ref < -80 ? 3.0f : ref < -70 ? 2.3f : ref < -60 ? 1.8f : 1.6f);
    if (est < -15) {
      step *= 1.2f;
    } else if (est < -12) {
      step *= 1.1f;
    }
    if (c->voicedHoldMs > 0) {
      if (peak < -23) {
        step *= 4.0f;
      } else if (peak < -18) {
        step *= 3.0f;
      } else if (peak < -12) {
        step *= 2.0f;
      }
    }
    // These replace the product rather than scale it, so speech already near full level gets a
    // small step even when voiced. The -4 test must come last, because such a level also passes
    // the -7 test.
    if (est > -7) step = 0.5f * u;
    if (est > -4) step = 0.3f * u;
    return step;
  }
  step = u * (ref < -80 ? 2.8f : ref < -70 ? 2.3f : ref < -60 ? 1.6f : 1.1f);
  if (est < -15) {
    step *= 1.4f;
  } else if (est < -12) {
    step *= 1.2f;
  }
  if (c->voicedHoldMs > 0) {
    if (peak < -23) {
      step *= 5.0f;
    } else if (peak < -18) {
      step *= 4.0f;
    } else if (peak < -12) {
      step *= 3.0f;
    }
  }
  return step;
}

// Returns a negative step in dB. After startup the reference level picks a fraction of
// lowerStepDb, a low speech estimate then softens it, and a strong overshoot in dec finally sets a
// minimum cut.
float LowerStep(const AgcCore& c, float ref, float est, float dec, float m) {
  const float d = c.lowerStepDb;
  const bool a = m > -0.4f || dec > -0.4f;
  float step;
  if (ref > -35) {
    step = -d;
  } else if (ref > -40) {
    step = a ? -0.8f * d : -0.7f * d;
  } else {
    step = a ? -0.7f * d : -0.6f * d;
  }
  if (est < -7) step = -0.3f * d;
  // Taking the minimum keeps a larger cut if one was already chosen: -0.345 becomes -1.7 at dec 6
  // and -3.2 at dec 8.
  if (dec > 5.5f) step = std::min(step, -1.7f);
  if (dec > 7.0f) step = std::min(step, -3.2f);
  const int32_t t = c.msSinceStart;
  // During the first 17 s this schedule replaces everything chosen above, with the largest cuts
  // first. With d 1.15 and dec at 0, the first phase gives about -3.6 dB and the last about -1.5
  // dB.
  if (t <= 3399) {
    step = (dec > -0.5f || m > -0.5f) ? -3.1f * d : -1.8f * d;
    if (dec > 8) step = -4.0f;
  } else if (t <= 5099) {
    step = (dec > -0.4f || m > -0.4f) ? -2.5f * d : -1.5f * d;
    if (dec > 7) step = -3.0f;
  } else if (t <= 16999) {
    step = -1.3f * d;
    if (dec > 6) step = -2.0f;
  }
  return step;
}

}  // namespace

namespace {

// Output stage of mode bit 0x80: quiet frames pass while the hold lasts,
// then are attenuated until a louder frame re-arms it.
void NoiseGate(AgcCore& c, const int16_t* in, int32_t samples, int16_t* out) {
  const float threshold = c.gain > 18.0f ? -42.0f : -40.0f;
  float factor = 1.0f;
  // A loud frame restores the count to four. The next four quiet frames pass while it runs down to
  // zero, and the fifth is the first one attenuated, by 1/32 or 1/4 depending on the profile flag.
  if (c.frameMaxDb > threshold) {
    c.gateHoldFrames = kGateFrames;
  } else if (c.gateHoldFrames > 0) {
    --c.gateHoldFrames;
  } else {
    factor = (c.profile.flags & kAgcProfileFlagClamp) != 0 ? 0.03125f : 0.25f;
  }
  if (factor == 1.0f) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * samples);
    return;
  }
  for (int32_t i = 0; i < samples; ++i) out[i] = static_cast<int16_t>(static_cast<float>(in[i]) * factor);
}

// Reads the profile flags, so the profile has to be set first. It only stores parameters: callers
// must follow it with AgcLimiter_ComputeCurve and LevelMeter_Init, as both callers here do.
void CurveAndDecisionDefaults(AgcInst* inst) {
  AgcCore& c = inst->core;
  c.outputCurve.ceilingEnabled = 0;
  c.outputCurve.bypass = 0;
  c.outputCurve.outputSelect = 0;
  c.frameMeter.releaseMs = 300.0f;
  // Comes before the branches below because they overwrite slope0 for some modes; with bit 8 set
  // and bit 4 clear the default slope stays.
  AgcCurve_SetDefaults(&c.outputCurve.params, inst->modeFlags);
  if ((inst->modeFlags & 4) == 0) {
    c.outputCurve.attackMs = 1.25f;
    if ((inst->modeFlags & 8) == 0) {
      c.outputCurve.releaseMs = 70.0f;
      c.outputCurve.params.slope0 = 1.0f;
    } else {
      c.outputCurve.releaseMs = 0.0005f;
    }
  } else {
    c.outputCurve.params.slope0 = 1.0f;
    c.outputCurve.attackMs = 1.0f;
    c.outputCurve.releaseMs = 110.0f;
  }

  c.raiseDelayMs = 500;
  // Counted in 20 ms steps and compared with "greater than", so lowering needs a fifth counted
  // frame: 100 exceeds 80, while 80 does not.
  c.lowerDelayMs = 80;
  const bool wide = inst->sampleRate >= 32000;
  c.lowerStepDb = wide ? 0.45f : 1.15f;
  c.raiseStepDb = wide ? 0.53f : 1.03f;
  c.quietLevelDb = -9.0f;
  c.upperLevelDb = (c.profile.flags & kAgcProfileFlagClamp) != 0 ? -4.2f : -3.8f;
}

// The speech statistics of one frame (its core DC remover is off).
void UpdateLevelStats(AgcCore* c, const int16_t* in, int32_t samples, int32_t frames) {
  LevelActivity_Process(&c->speechActivity, in, samples);
  float stat_levels[kAgcMaxSamples];
  // Uses its own meter and level buffer, so frameMeter and the levels kept for the output curve
  // are not disturbed.
  LevelMeter_ProcessS16(&c->speechStats.meter, in, samples, stat_levels);
  LevelStats_Update(&c->speechStats, stat_levels, frames);
  c->speechLevelDb = LevelStats_Estimate(&c->speechStats);
}

// The auxiliary gain (feature flags 2, 4, 0x10) and the attenuating gain
// (flag 8), none of which the preset of the gain control's configuration
// selects.
void OtherGainLaws(AgcCore* c, int32_t voice) {
  AgcGainProfile& p = c->profile;
  const uint16_t aux_flags = kAgcProfileFlagAuxRatio | kAgcProfileFlagAuxOnly | kAgcProfileFlagAux;
  if ((p.flags & aux_flags) != 0) {
    if ((p.flags & (kAgcProfileFlagAuxRatio | kAgcProfileFlagAux)) != 0) {
      // Moves the share 2 % of the way towards 1 or 0 per frame: from 0, two speech frames give
      // 0.02 and then 0.0396.
      p.speechShare += kSpeechShareWeight * (static_cast<float>(voice == 1 ? 1 : 0) - p.speechShare);
      AgcProfile_TuneByRatio(&p, p.speechShare);
    }
    // The statistics see the frame after the gain stage, so their estimate
    // is already the level after both gains; above 0 dB it means none yet.
    const float level = c->speechLevelDb;
    const int32_t request = level <= 0.0f ? voice : 0;
    int32_t up = 0, down = 0;
    const float step = AgcProfile_Step(&p, request, &up, &down, level, kAuxTargetDb);
    p.auxGainDb = std::clamp(p.auxGainDb + step, p.auxMinDb, p.auxMaxDb);
  }
  if ((p.flags & kAgcProfileFlagBands) != 0) AgcProfile_BandGain(&p, c->frameMeanDb, c->frameMaxDb);
}

// The output curve; the curve works on whole frames, so the last sample of
// an odd stereo block passes as it is.
void OutputCurve(AgcCore& c, const int16_t* from, const float* levels, int32_t samples, int16_t* out) {
  AgcLimiter_ProcessBlockS16(&c.outputCurve, from, levels, samples, out, nullptr);
  if (c.channels == 2 && samples % 2 != 0) out[samples - 1] = from[samples - 1];
}

// Mode bit 0x02 above 12 kHz: the frame through bandLow and bandHigh into
// `to` (which may be `from`); returns what the output curve takes.
const int16_t* BandPair(AgcInst* inst, const int16_t* from, int32_t samples, int16_t* to) {
  AgcCore& c = inst->core;
  // Each early return hands back the original pointer, so the caller's curve works on the
  // unfiltered frame without needing to know why.
  if ((inst->modeFlags & 2) == 0 || c.sampleRate <= 12000 || c.bandPairReady == 0) return from;
  if (samples / inst->channels > kIirFilterMaxBlock) return from;  // beyond what the filters take
  // A stereo block of odd length leaves its last sample to the copy.
  if (to != from) std::memcpy(to, from, sizeof(int16_t) * samples);
  if (IirFilter_Process(&c.bandLow, to, samples, to) != 0) return from;
  IirFilter_Process(&c.bandHigh, to, samples, to);
  return to;
}

}  // namespace

// Clears running state but leaves rates, channels, curve parameters and filter designs to Config.
// Clearing initialised makes the next full pass of AgcCore_Process load the configured starting
// gain in place of the 1.0 set here.
void AgcCore_Init(AgcInst* inst) {
  AgcCore& c = inst->core;
  c.gain = 1.0f;
  c.holdMs = c.raiseCounterMs = c.lowerCounterMs = 0;
  c.msSinceStart = c.initialised = c.raiseRounds = 0;
  // Counted down before it is tested, so it caps the reference level during the first 14 processed
  // frames.
  c.refHoldMs = 300;
  c.gateHoldFrames = kGateFrames;
  c.meanFloorDb = c.maxFloorDb = 0.0f;
  c.meanPeakDb = -90.0f;
  c.meanFloorCount = c.maxFloorCount = c.meanPeakCount = 0;
  std::fill(std::begin(c.meanFloorHistory), std::end(c.meanFloorHistory), 0.0f);
  std::fill(std::begin(c.maxFloorHistory), std::end(c.maxFloorHistory), 0.0f);
  std::fill(std::begin(c.meanPeakHistory), std::end(c.meanPeakHistory), 0.0f);
  c.frameMaxDb = c.frameMeanDb = -95.0f;
  c.voicedHoldMs = c.musicHoldMs = 0;
  c.voiceActive = 1;
  c.voiceHangover = 0;
  LevelMeter_Reset(&c.frameMeter);
  AgcLimiter_ResetGains(&c.outputCurve);
  RationalResampler_Reset(&c.toNarrow);
  VoicingDetector_Init(&c.voicing);
  VoicingTracker_Reset(&c.lagTracker);
  c.assist.inputScale = 1.1220185f;
  c.assist.referenceRatio = 1.0f;
  AgcCore_ResetShaping(&c.shaping);
  AgcProfile_Reset(&c.profile);
  IirFilter_Reset(&c.classifierFilter);
  IirFilter_Reset(&c.bandLow);
  IirFilter_Reset(&c.bandHigh);
}

// Derives the working state from the instance's rate, channels, mode and preset. The order
// matters: the profile precedes the defaults that read its flags, and the curve and frame meter
// are computed after those defaults.
void AgcCore_Config(AgcInst* inst) {
  AgcCore& c = inst->core;
  c.channels = inst->channels;
  c.sampleRate = inst->sampleRate;

  c.shaping.channels = inst->channels;
  c.shaping.sampleRate = inst->sampleRate;
  AgcCore_ConfigShaping(&c.shaping);

  c.toNarrow.inRate = inst->sampleRate;
  // One channel, since VoicedLag has already picked a single channel out of a stereo block. At
  // 8000 Hz the resampler is not configured, because that path copies instead.
  c.toNarrow.channels = 1;
  c.toNarrow.outRate = 8000;
  c.toNarrow.order = 10;
  c.toNarrow.method = inst->sampleRate == 44100 ? 2 : 0;
  if (inst->sampleRate != 8000) RationalResampler_Configure(&c.toNarrow);
  VoicingDetector_Config(&c.voicing);
  VoicingTracker_Configure(&c.lagTracker);

  c.outputCurve.channels = c.frameMeter.channels = inst->channels;
  c.outputCurve.sampleRate = c.frameMeter.sampleRate = inst->sampleRate;

  for (int i = 0; i < 3; ++i) c.overrides[i] = inst->overrides[i + 1];
  AgcProfile_Set(&c.profile, inst->presetId, inst->overrides, inst->maxGainDb, inst->minGainDb);

  CurveAndDecisionDefaults(inst);

  AgcLimiter_ComputeCurve(&c.outputCurve);
  LevelMeter_Init(&c.frameMeter);
  // The two ready flags record whether a design exists for this rate; when one is 0, processing
  // bypasses that filter instead of failing.
  c.classifierReady =
      AgcClassifierFilter_Configure(&c.classifierFilter, inst->sampleRate, inst->channels) == 0 ? 1 : 0;
  c.bandPairReady = AgcBandPair_Configure(&c.bandLow, &c.bandHigh, inst->sampleRate, inst->channels) == 0 ? 1 : 0;

  c.assist.inputScaleCap = 10.0f;
  c.assist.inputScaleStep = 1.2589254f;

  // Speech statistics restart with their meters.
  AgcCore_ConfigLevelStats(&c);
}

// One step of the control loop. A null pointer or an out-of-range count returns before anything is
// changed or written. Otherwise the call measures, decides, updates the gain and then writes the
// audio, where out may be the same buffer as in.
void AgcCore_Process(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out,
                     AgcFrameInfo* info, AgcFrameResult* result) {
  AgcCore& c = inst->core;
  if (in == nullptr || out == nullptr || info == nullptr || result == nullptr) return;
  if (samples < 0 || samples > kAgcMaxSamples) return;
  // Plain copy: no timer, tracker or gain moves, and info and result keep what the caller put
  // there.
  if (inst->presetId == 0 && inst->coreActive != 0 && (inst->modeFlags & 1) == 0) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * samples);
    return;
  }
  if (c.msSinceStart < kStartupMs && !Frozen(c)) c.msSinceStart += kFrameMs;

  // Pre-scale.
  float factor = (inst->modeFlags & 0x40) != 0 ? 0.55f : 1.0f;
  if (inst->inputScaleEnabled != 0) factor *= c.assist.inputScale;
  int16_t scaled[kAgcMaxSamples];
  const int16_t* x = in;
  if (factor != 1.0f) {
    for (int32_t i = 0; i < samples; ++i) {
      float v = static_cast<float>(in[i]) * factor;
      // Only a factor above 1 can push a sample outside 16 bits, so smaller factors skip the
      // clamp.
      if (factor > 1.0f) v = std::clamp(v, -32768.0f, 32767.0f);
      scaled[i] = static_cast<int16_t>(v);
    }
    x = scaled;
  }

  int32_t frames = 0;
  if (inst->channels == 1) {
    frames = samples;
  } else if (inst->channels == 2) {
    frames = samples / 2;
  }
  // An empty block, or a channel count other than 1 or 2, ends here, before the division by frames
  // below.
  if (frames == 0) return;

  // One level per frame, measured on the pre-scaled signal. The output curve reads the same array
  // at the end, so it has to stay unchanged until then.
  float levels[kAgcMaxSamples];
  LevelMeter_ProcessS16(&c.frameMeter, x, samples, levels);
  const int32_t h = frames / 2;
  float first = 0.0f, second = 0.0f, loudest = -140.0f;
  for (int32_t i = 0; i < h; ++i) first += levels[i];
  for (int32_t i = h; i < frames; ++i) second += levels[i];
  for (int32_t i = 0; i < frames; ++i) loudest = std::max(loudest, levels[i]);
  // Turns each half's sum into its mean: with 320 frames, each half has 160 and inv is 1/160.
  // Averaging the two gives the mean of the whole block, also for an odd frame count.
  const float inv = 2.0f / static_cast<float>(frames);
  c.frameMeanDb = (first * inv + second * inv) * 0.5f;
  c.frameMaxDb = loudest;

  // Freezing stops the floors, except during the opening hold, so that they can still settle at
  // the start.
  if (!Frozen(c) || c.refHoldMs > 0) {
    LevelTracker_Floor(nullptr, &c.meanFloorDb, &c.meanFloorCount, c.meanFloorHistory, 120,
                       c.frameMeanDb);
    LevelTracker_Floor(nullptr, &c.maxFloorDb, &c.maxFloorCount, c.maxFloorHistory, 100,
                       c.frameMaxDb);
  }

  // Frames count as speech unless a feature asks for the detector; its hangover state advances
  // only on calls that run it.
  int32_t voice = 1;
  if (inst->coreActive == 0 || inst->inputScaleEnabled > 0 || (inst->modeFlags & 0x818) != 0) {
    voice = SpeechDecision_Basic(&c.voiceActive, &c.voiceHangover, c.meanFloorDb, first * inv,
                                 second * inv, c.frameMeanDb);
  }
  result->voiceFlag = voice;
  AgcAssist_Update(&c.assist, result->selector, voice);

  // Speech statistics on the input as received.
  UpdateLevelStats(&c, in, samples, frames);

  const int32_t lag = VoicedLag(&c, in, samples, inst->channels);
  const bool voiced = lag >= 36 && lag <= 74;
  if (voiced) {
    // Lasts nine frames if no further voiced one arrives. The checks below want at least 81 or 101
    // ms left, which holds for four or three unvoiced frames after a voiced one.
    c.voicedHoldMs = 180;
  } else {
    c.voicedHoldMs = CountDown(c.voicedHoldMs, kFrameMs);
  }
  // Must follow VoicedLag, which runs the detector that c.voicing belongs to.
  const float stability = VoicingTracker_Update(&c.lagTracker, lag, c.voicing.score);
  c.musicHoldMs = CountDown(c.musicHoldMs, kFrameMs);

  // Reference level.
  float ref;
  // A caller signals a missing external level with a value above 0; the floor of the frame maxima
  // then stands in.
  if (info->externalLevelDb <= kNoExternalLevel) {
    ref = info->externalLevelDb;
    if (inst->inputScaleEnabled == 1) ref += Db(c.assist.inputScale);
  } else {
    ref = c.maxFloorDb;
  }
  c.refHoldMs = CountDown(c.refHoldMs, kFrameMs);
  if (c.refHoldMs > 0 && ref > -41.0f) ref = -41.0f;

  const float lvl = info->inputLevelDb;
  if ((inst->modeFlags & 0x40) != 0) {
    // Undoes the 0.55 pre-scale, which is about -5.19 dB, so the decisions below see levels as
    // they were before it.
    c.frameMeanDb += 5.192746f;
    c.meanFloorDb += 5.192746f;
  }
  const float off = inst->gainOffsetDb;
  // Above unit gain the level supplied by the caller decides; otherwise the block's own mean does.
  const float dec = (c.gain > 1.0f ? lvl : c.frameMeanDb) - off;
  const float m = std::min(c.frameMeanDb - off, 0.0f);
  const float mt = c.meanFloorDb - off;
  const float est = std::min(c.speechLevelDb - off, -0.0001f);

  const float g_db = Db(c.gain);
  const float t = g_db < 9 ? -41.0f : g_db <= 15 ? -43.0f : -44.0f;
  const bool signal = t <= ref;
  const bool loud = g_db > 6 && ref > -34;
  const float t2 = (ref >= -65 && c.msSinceStart > 16999) ? -38.0f : -50.0f;

  float step = 0.0f;
  // Frames close to the noise floor change neither the gain step nor the counters. With the floor
  // at -45 and the gain offset at 0, a mean of -40 is held because it is within 9.8 dB. A loud
  // reference or a high dec overrides this.
  const bool hold_only = !loud && dec < c.upperLevelDb &&
                         ((m <= mt + 9.8f && m < c.upperLevelDb) || m < t2);
  if (!hold_only) {
    const bool quiet = est - 18.0f > c.frameMaxDb;
    const float limit = g_db < 7 ? 1.35f : 1.5f;
    if (!(quiet && g_db > 7) && stability > limit) c.musicHoldMs = 900;
    // The order sets the priority: recent voicing with a low estimate, tested last, brings the
    // hold to 1000 even when low gain has just set 1900.
    if (g_db < 4) c.musicHoldMs = 1900;
    if (est < -18 && c.voicedHoldMs >= 81) c.musicHoldMs = 1000;
    if (!Frozen(c)) {
      LevelTracker_Peak(&c.meanPeakDb, &c.meanPeakCount, c.meanPeakHistory, 210, m);
    }
    if (((m <= mt + 25 && m < -5) || m < -26) && dec < c.upperLevelDb && !signal) {
      if (!Frozen(c) && c.musicHoldMs > 0) {
        const float p = c.meanPeakDb;
        // Lower peaks reach the 500 ms delay sooner. With peak -20 and a voiced frame, 180 is
        // added each time, so the third frame passes at 540; at 20 per frame it takes 26.
        c.raiseCounterMs += p >= -9 ? 20 : p >= -12 ? 60 : p >= -18 ? 80 : 100;
        if (voiced) c.raiseCounterMs += 80;
      }
      if (c.raiseCounterMs > c.raiseDelayMs) {
        // Cleared even when the peak is too high for a raise, so the full delay must build up
        // again.
        c.raiseCounterMs = 0;
        if (c.meanPeakDb < -2) step = RaiseStep(&c, ref, est, c.raiseStepDb);
      }
    } else {
      c.raiseCounterMs = CountDown(c.raiseCounterMs, kFrameMs);
      const float margin = (inst->modeFlags & 4) != 0 ? 0.0f : 1.5f;
      if (m > c.upperLevelDb + margin || dec > c.upperLevelDb + margin || loud) {
        c.lowerCounterMs += kFrameMs;
        if (c.lowerCounterMs > c.lowerDelayMs) {
          c.lowerCounterMs = 0;
          step = LowerStep(c, ref, est, dec, m);
        }
      } else {
        // Decays at half the rate it grows, so short gaps between loud frames do not lose the
        // whole count.
        c.lowerCounterMs = CountDown(c.lowerCounterMs, 10);
      }
    }
  }

  // Reports the requested step; the hold below may still keep the gain from following it.
  info->stepDb = step;
  const float step_factor = static_cast<float>(std::pow(10.0, step / 20.0));
  const float aux_gain = static_cast<float>(std::pow(10.0, c.profile.auxGainDb / 20.0));
  const float candidate =
      c.gain * step_factor *
      (c.sampleRate < 32000 ? AgcProfile_BoostFactorNarrow(&c.profile, aux_gain, c.gain, step_factor)
                            : AgcProfile_BoostFactorWide(&c.profile, aux_gain, c.gain, step_factor));
  const bool late = c.msSinceStart >= kStartupMs;
  const int32_t hold_max = late ? 3000 : 1300;
  // Lets a reduction through before the hold has run out, sooner for a larger overshoot. During
  // startup with dec 0, it must fall below 900, which takes 21 calls after a change at 1300; with
  // dec above 10 the limit is 1080, reached after 12.
  const int32_t gap = dec > 10 ? (late ? 360 : 220) : dec > 7 ? (late ? 560 : 340) : (late ? 800 : 400);
  c.holdMs = CountDown(c.holdMs, kFrameMs);
  if (candidate > c.gain) {
    // A second countdown on voiced frames halves the remaining wait, but only while a raise is
    // wanted.
    if (c.voicedHoldMs >= 101) c.holdMs = CountDown(c.holdMs, kFrameMs);
    if (c.holdMs == 0) {
      c.gain = candidate;
      c.holdMs = hold_max;
    }
  } else if (candidate < c.gain && c.holdMs < hold_max - gap) {
    c.gain = candidate;
    c.holdMs = hold_max;
  }

  // Runs after the gain decision on purpose of effect: the configured start replaces whatever the
  // first frame decided. The limits are linear gains, so they are converted to dB for the clamps.
  // Later changes to initialGainDb have no effect here until Init clears the flag.
  if (c.initialised == 0) {
    const float lo = Db(c.profile.minGain), hi = Db(c.profile.maxGain);
    inst->initialGainDb = std::clamp(inst->initialGainDb, lo, hi);
    inst->gainOffsetDb = std::clamp(inst->gainOffsetDb, lo, hi);
    c.gain = static_cast<float>(std::pow(10.0, inst->initialGainDb / 20.0));
    c.profile.auxGainDb = std::clamp(c.profile.auxStartDb, c.profile.auxMinDb, c.profile.auxMaxDb);
    c.initialised = 1;
  }
  // Has to follow the block above, which gives auxGainDb its starting value on the first frame.
  OtherGainLaws(&c, voice);

  const int32_t aux_value =
      static_cast<int32_t>(static_cast<float>(std::pow(10.0, c.profile.auxGainDb / 20.0)) * kAgcProfileUnity);
  AgcProfile_OutputGain(&c.profile, &result->gainQ, &result->flag8GainQ, aux_value, &c.gain);
  c.reportedGain = static_cast<float>(result->gainQ);

  const int32_t mode = inst->modeFlags;
  // Without bit 1 the gain is still computed and reported, but the audio passes unchanged.
  if ((mode & 1) == 0) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * samples);
    return;
  }
  // The gate takes the input as received, not the pre-scaled copy, and skips the curve altogether.
  if ((mode & 0x80) != 0) {
    NoiseGate(c, in, samples, out);
    return;
  }
  const int32_t curveMode = (mode & 0x10) != 0 ? result->voiceFlag : 0;
  AgcCurve_Update(&c.outputCurve, mode, result->selector, curveMode, (mode & 0x400) != 0 ? 1024 : 0,
                  c.meanFloorDb, info->stepDb);
  if ((mode & 0x800) != 0) {
    // Comfort noise once speech has been missing for four frames, then the curve.
    if (c.frameMaxDb > -30.0f && result->voiceFlag == 1) {
      c.gateHoldFrames = kGateFrames;
    } else if (c.gateHoldFrames > 0) {
      --c.gateHoldFrames;
    }
    AgcCore_ShapeOutput(&c.shaping, x, samples, out, c.gateHoldFrames == 0 ? 1 : 0);
    BandPair(inst, out, samples, out);
    OutputCurve(c, out, levels, samples, out);
    return;
  }
  // Output curve on the pre-scaled (and band-limited) frame, then the late gate.
  int16_t banded[kAgcMaxSamples];
  OutputCurve(c, BandPair(inst, x, samples, banded), levels, samples, out);
  // Works in place on the finished output, so frames that pass need no copy.
  if ((mode & 0x200) != 0 && inst->presetId != 0 && inst->presetId != 4) NoiseGate(c, out, samples, out);
}

// Takes rate and channels from the core, so these must be set first. Both meters are reset and
// initialised again, which drops the speech history.
void AgcCore_ConfigLevelStats(AgcCore* core) {
  core->speechStats.sampleRate = core->sampleRate;
  core->speechStats.ringLength = 3;
  LevelStats_Reset(&core->speechStats);
  core->speechStats.meter.channels = core->channels;
  core->speechStats.meter.sampleRate = core->sampleRate;
  core->speechStats.meter.releaseMs = 100.0f;
  LevelMeter_Reset(&core->speechStats.meter);
  LevelMeter_Init(&core->speechStats.meter);
  core->speechActivity.channels = core->channels;
  core->speechActivity.sampleRate = core->sampleRate;
  LevelActivity_Reset(&core->speechActivity);
  LevelActivity_Init(&core->speechActivity);
}

// Shortens the frame meter's release from the default 300 ms to 100 ms; Config or
// AgcCore_ConfigCurveDefaults puts 300 back. The meter is initialised again after the change.
void AgcCore_SetFastMeter(AgcInst* inst) {
  if (inst == nullptr) return;
  inst->core.frameMeter.ownerValue = 0.5f;
  inst->core.frameMeter.releaseMs = 100.0f;
  LevelMeter_Init(&inst->core.frameMeter);
}

// Restores curve, delays and frame meter for the current mode bits without touching the gain, the
// trackers or the filters.
void AgcCore_ConfigCurveDefaults(AgcInst* inst) {
  if (inst == nullptr) return;
  CurveAndDecisionDefaults(inst);
  AgcLimiter_ComputeCurve(&inst->core.outputCurve);
  LevelMeter_Init(&inst->core.frameMeter);
}

// Feeds the speech statistics alone; gain, floors and timers stay put. The channel check also
// keeps the division from meeting zero.
void AgcCore_UpdateLevelStats(AgcInst* inst, const int16_t* in, int32_t samples) {
  if (inst == nullptr || in == nullptr || samples < 1 || samples > kAgcMaxSamples) return;
  AgcCore& c = inst->core;
  if (c.channels != 1 && c.channels != 2) return;
  UpdateLevelStats(&c, in, samples, samples / c.channels);
}

// Each output pointer may be null. The level is estimated afresh from the statistics, while
// floorDb and flag receive fixed values.
void AgcCore_GetSpeechLevel(const AgcInst* inst, float* levelDb, float* score, float* floorDb, int32_t* flag) {
  if (inst == nullptr) return;
  const float level = LevelStats_Estimate(&inst->core.speechStats);
  if (levelDb != nullptr) *levelDb = level;
  if (score != nullptr) *score = Level_DbToScore(level);
  if (floorDb != nullptr) *floorDb = -150.0f;
  if (flag != nullptr) *flag = 0;
}

}  // namespace zomirel
