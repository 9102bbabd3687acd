// Comfort-noise stage of the gain control's output (mode bit 0x800). While
// the core lets frames pass, quiet frames (mean level within 4 dB of the
// tracked floor) are kept in a noise history; once the core asks for an
// update, the frame is replaced by Gaussian noise shaped like that history.
//
// How the noise is modelled: the newest samples of the history (at most
// 15,001, one value per frame, stereo pairs averaged) give an order-20
// prediction-error filter A(z) and its residual power P by Burg's method.
// White Gaussian noise of the generator, scaled to a standard deviation of
// sqrt(P), through 1/A(z) has the spectrum and the power of the stored
// background; its RMS is held at or below the comfort-noise scale
// (10^(levelDb/20) x 32768, -20 dBFS). The filter and gain are derived on
// the first update after new noise was stored and reused until then; an
// empty or all-zero history gives silence.
// Stereo output carries the same noise in both channels.
//
// The core lets frames pass only for a few frames after speech, so quiet
// frames are stored as they come: a history that had to wait out a delay
// would never fill.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/LevelActivity.h"
#include "modules/libAecmaec/SignalGen.h"

namespace zomirel {

constexpr int32_t kAgcShapingHistory = 105600;
constexpr int32_t kAgcShapingOrder = 20;
constexpr int32_t kAgcShapingMaxSamples = 2112;

struct AgcShaping {
  int32_t channels;
  int32_t sampleRate;
  float levelDb;         // -20: the loudest comfort noise
  float comfortScale;    // 10^(levelDb / 20) x 32768, an RMS in sample units
  LevelActivity activity;
  SignalGen noise;
  int16_t history[kAgcShapingHistory];  // ring of stored background values
  int32_t historyWrite;
  int32_t historyCount;
  int32_t historyChanged;  // new noise stored since the filter was derived
  int32_t derived;
  float lpc[kAgcShapingOrder + 1];  // a[0] = 1
  float excitationGain;             // multiplies the generator's values
  double filterState[kAgcShapingOrder];  // last outputs, newest first
};

// Clears the history, the filter and the generator; the level activity
// state starts over.
void AgcCore_ResetShaping(AgcShaping* shaping);
// From channels and sampleRate: the activity meter (300 ms release), the
// generator (white Gaussian, gain 5000) and the comfort-noise scale.
void AgcCore_ConfigShaping(AgcShaping* shaping);
// One frame of interleaved samples (at most 2112); in and out may be the
// same buffer. Without update the frame passes (and may be stored); with
// update out receives comfort noise. Channel counts other than 1 and 2 and
// longer frames pass unchanged.
void AgcCore_ShapeOutput(AgcShaping* shaping, const int16_t* in, int32_t samples, int16_t* out, int32_t update);

}  // namespace zomirel
