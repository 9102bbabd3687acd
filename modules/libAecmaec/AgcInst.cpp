/*
 * Runs the gain control as a loop with one step of delay. ApplyGain removes DC, applies
 * limiter.gain[0] and stores the mean amplified level in inputLevelDb; RunCore hands that level to
 * the core and writes the newly decided gain back to limiter.gain[0] for the next piece. An
 * instance is created zero-filled, then needs both Agc_Init for its start values and a successful
 * Agc_Config or Agc_ConfigInt before it can process. Both configuration calls validate everything
 * before they write anything, and the three processing calls share the same argument checks and
 * splitting.
 */
#include "modules/libAecmaec/AgcInst.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

constexpr int32_t kAgcConstant = 24432;
// Given to the core as the external level on each call, since nothing in this code measures one.
constexpr float kAgcInstNoExternalLevel = 12345.0f;

// The first failing test decides the code, so 3 channels with mode -1 return kAgcErrorChannels.
// The gain ranges arrive as results already worked out, because one caller compares floats and the
// other unsigned integers.
int32_t Check(int32_t sampleRate, int32_t channels, int32_t modeFlags, bool maxOk, bool initialOk,
              uint32_t dcRemove) {
  if (channels != 1 && channels != 2) return kAgcErrorChannels;
  if (modeFlags < 0) return kAgcErrorMode;
  if (!maxOk) return kAgcErrorMaxGain;
  if (!initialOk) return kAgcErrorInitialGain;
  if (dcRemove > 1) return kAgcErrorDcRemove;
  if (sampleRate < kAgcMinRate || sampleRate > kAgcMaxRate) return kAgcErrorRate;
  return 0;
}

void Configure(AgcInst* inst, int32_t sampleRate, int32_t channels, int32_t modeFlags,
               uint32_t dcRemove, float maxGainDb, float initialGainDb) {
  inst->dcRemoveEnabled = static_cast<int32_t>(dcRemove);
  inst->channels = channels;
  inst->sampleRate = sampleRate;
  inst->modeFlags = modeFlags;
  inst->presetId = kAgcProfileClampOnly;
  inst->inputScaleEnabled = 0;
  inst->coreActive = 1;
  for (float& o : inst->overrides) o = -1.0f;
  inst->gainOffsetDb = 0.0f;
  inst->maxGainDb = maxGainDb;
  inst->minGainDb = 0.0f;
  inst->initialGainDb = initialGainDb;
  // AgcCore_Config receives nothing but the instance, so every setting it may read has to be
  // stored above this call.
  AgcCore_Config(inst);

  AgcLimiter& lim = inst->limiter;
  lim.channels = channels;
  lim.sampleRate = sampleRate;
  // ApplyGain measures the level only while lookaheadSelect is -1 and bypassLimiting is 0. Other
  // values here would leave inputLevelDb at -90 for good.
  lim.lookaheadSelect = -1;
  lim.mode = 0;
  lim.bypassLimiting = 0;
  // Must match the one-element array of input pointers that ApplyGain passes to the limiter.
  lim.inputCount = 1;
  AgcLimiter_Configure(&lim);

  inst->dcRemover.channels = channels;
  inst->dcRemover.sampleRate = sampleRate;
  DcRemover_Config(&inst->dcRemover);
}

bool Usable(const char* name, const AgcInst* inst, const int16_t* in, int32_t samples, const int16_t* out) {
  if (inst == nullptr || in == nullptr || out == nullptr || samples < 1) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: no instance or buffer, or %d samples\n", name,
                      samples);
    return false;
  }
  // A new instance has 0 channels, which marks it as unconfigured. This test must come before the
  // remainder below, which would otherwise divide by zero.
  if (inst->channels != 1 && inst->channels != 2) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: process before configuration\n", name);
    return false;
  }
  if (samples % inst->channels != 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "%s: %d samples are not whole frames of %d channels\n",
                      name, samples, inst->channels);
    return false;
  }
  return true;
}

// Steps up to the level measurement; returns the frame count.
int32_t ApplyGain(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out) {
  if (inst->dcRemoveEnabled == 1) {
    DcRemover_Process(&inst->dcRemover, in, samples, out);
  } else if (in != out) {
    // memmove because the two buffers may partly overlap; when they are the same buffer there is
    // nothing to copy.
    std::memmove(out, in, sizeof(int16_t) * samples);
  }
  // Holds one level per frame and has a fixed size, so callers must cut the call with PieceSamples
  // first.
  float levels[kAgcMaxFrames];
  const int16_t* inputs[1] = {out};
  AgcLimiter_Process(&inst->limiter, inputs, samples, out, levels);
  const int32_t frames = samples / inst->channels;
  const AgcLimiter& lim = inst->limiter;
  // A gain of exactly 1.0 counts as not measured, so the first piece after Agc_Init reports -90.
  // Otherwise the dB values themselves are averaged, not the power: -20 and -40 give -30.
  if (lim.bypassLimiting == 0 && lim.gain[0] > 1.0f && lim.lookaheadSelect == -1 && frames > 0) {
    float sum = 0.0f;
    for (int32_t i = 0; i < frames; ++i) sum += levels[i];
    inst->inputLevelDb = sum / static_cast<float>(frames);
  } else {
    inst->inputLevelDb = -90.0f;
  }
  return frames;
}

void RunCore(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out) {
  AgcFrameInfo info{};
  info.inputLevelDb = inst->inputLevelDb;
  info.externalLevelDb = kAgcInstNoExternalLevel;
  AgcFrameResult result{};
  result.selector = 0;
  AgcCore_Process(inst, in, samples, out, &info, &result);
  // 65535 stands for a gain of 1.0, so 207239 becomes 3.1623, or 10 dB. The samples just processed
  // are not changed by it; the next ApplyGain is the first to use it.
  inst->limiter.gain[0] = static_cast<float>(static_cast<double>(result.gainQ) / 65535.0);
}

// Pieces of 10 ms, whole frames, when a call exceeds the scratch space.
int32_t PieceSamples(const AgcInst* inst, int32_t samples) {
  const int32_t frames = samples / inst->channels;
  if (frames <= kAgcMaxFrames) return samples;
  // 1440 stereo frames at 48 kHz are cut into pieces of 480 frames, 960 samples. At 192 kHz 10 ms
  // would be 1920 frames, so the upper bound cuts the piece to the scratch size. The lower bound
  // keeps the callers' loops advancing.
  const int32_t piece_frames = std::clamp(inst->sampleRate / 100, 1, kAgcMaxFrames);
  return piece_frames * inst->channels;
}

}  // namespace

int32_t Agc_Create(AgcInst** inst) {
  if (inst == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Agc_Create: no out pointer\n");
    return -1;
  }
  *inst = static_cast<AgcInst*>(std::calloc(1, sizeof(AgcInst)));
  return *inst == nullptr ? -1 : 0;
}

void Agc_Free(AgcInst* inst) { std::free(inst); }

void Agc_Init(AgcInst* inst) {
  if (inst == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Agc_Init: no instance\n");
    return;
  }
  DcRemover_Reset(&inst->dcRemover);
  NoiseRepair_Init(inst);  // the core and the repair block
  AgcLimiter_Reset(&inst->limiter);
  inst->inputLevelDb = -90.0f;
  // Comes after the limiter reset so that the start gain is unity whatever the reset leaves there.
  inst->limiter.gain[0] = 1.0f;
}

int32_t Agc_Config(AgcInst* inst, int32_t sampleRate, int32_t channels, int32_t modeFlags,
                   uint32_t dcRemove, float maxGainDb, float initialGainDb) {
  if (inst == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Agc_Config: no instance\n");
    return -1;
  }
  // Written so that NaN fails both gain tests.
  const int32_t rc = Check(sampleRate, channels, modeFlags, maxGainDb >= 0.0f && maxGainDb <= 40.0f,
                           initialGainDb >= 0.0f && initialGainDb <= 40.0f, dcRemove);
  if (rc != 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                      "Agc_Config: refused (%d): rate %d, channels %d, mode %d, dc %u, gains %g %g dB\n", rc,
                      sampleRate, channels, modeFlags, dcRemove, static_cast<double>(maxGainDb),
                      static_cast<double>(initialGainDb));
    return rc;
  }
  Configure(inst, sampleRate, channels, modeFlags, dcRemove, maxGainDb, initialGainDb);
  return 0;
}

// The unsigned comparison also catches negative values: -1 converted to unsigned is far above 40
// and is refused.
int32_t Agc_ConfigInt(AgcInst* inst, int32_t sampleRate, int32_t channels, int32_t modeFlags,
                      uint32_t maxGainDb, uint32_t initialGainDb, uint32_t dcRemove) {
  if (inst == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Agc_ConfigInt: no instance\n");
    return -1;
  }
  const int32_t rc = Check(sampleRate, channels, modeFlags, maxGainDb <= 40u, initialGainDb <= 40u, dcRemove);
  if (rc != 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                      "Agc_ConfigInt: refused (%d): rate %d, channels %d, mode %d, dc %u, gains %u %u dB\n", rc,
                      sampleRate, channels, modeFlags, dcRemove, maxGainDb, initialGainDb);
    return rc;
  }
  Configure(inst, sampleRate, channels, modeFlags, dcRemove, static_cast<float>(maxGainDb),
            static_cast<float>(initialGainDb));
  return 0;
}

int32_t Agc_Process(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out) {
  if (!Usable("Agc_Process", inst, in, samples, out)) return -1;
  const int32_t piece = PieceSamples(inst, samples);
  for (int32_t done = 0; done < samples; done += piece) {
    const int32_t n = std::min(piece, samples - done);
    ApplyGain(inst, in + done, n, out + done);
    // The core works on the amplified samples in out, and on the level ApplyGain has just stored,
    // so the two calls cannot be swapped. Finishing both for one piece before the next lets a long
    // call change its gain along the way.
    RunCore(inst, out + done, n, out + done);
  }
  return 0;
}

// No new gain is decided here, so all pieces get the gain that was set before the call; only
// inputLevelDb moves on.
void Agc_ProcessLimiterOnly(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out) {
  if (!Usable("Agc_ProcessLimiterOnly", inst, in, samples, out)) return;
  const int32_t piece = PieceSamples(inst, samples);
  for (int32_t done = 0; done < samples; done += piece) {
    ApplyGain(inst, in + done, std::min(piece, samples - done), out + done);
  }
}

// Uses the samples as given and the inputLevelDb left by the last ApplyGain, the same value for
// all pieces. Agc_ProcessLimiterOnly followed by this call on its output matches Agc_Process as
// long as the call fits in one piece.
void Agc_ProcessCore(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out) {
  if (!Usable("Agc_ProcessCore", inst, in, samples, out)) return;
  const int32_t piece = PieceSamples(inst, samples);
  for (int32_t done = 0; done < samples; done += piece) {
    RunCore(inst, in + done, std::min(piece, samples - done), out + done);
  }
}

int32_t Agc_GetConstant() { return kAgcConstant; }

}  // namespace zomirel
