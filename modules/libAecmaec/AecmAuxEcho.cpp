/*
 * Adds up how long a loud near end carries the far end's echo and how long the far end is active.
 * Init loads the short preset and configures the matcher and the far activity meter, Reset clears
 * what carries over between calls, and Process feeds both. The matcher gets the far block with
 * noise mixed in, the activity meter gets it as given. Both totals advance by the near block's
 * duration.
 */
#include "modules/libAecmaec/AecmAuxEcho.h"

#include <cstdlib>
#include <cstring>

#include "modules/libAecmaec/AecmAuxFilterPresets.h"
#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/FingerprintAnalyzer.h"
#include "modules/libAecmaec/SignalGen.h"

namespace zomirel {

namespace {

constexpr float kEchoDitherDb = -85.0f;
// A near end this loud (magnitude) can carry audible echo.
constexpr int32_t kLoudNear = 600;
constexpr double kEchoQuality = 0.69;

bool BlockFits(const int16_t* samples, int32_t n) {
  return samples != nullptr && n >= 0 && n <= kFingerprintMaxBlock;
}

}  // namespace

int32_t AecmAuxEcho_Init(AecmAuxEcho* st) {
  if (st == nullptr) return -1;
  if (st->echoFarRate <= 0 || st->echoNearRate <= 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "AecmAuxEcho_Init: rates %d %d refused\n",
                      st->echoFarRate, st->echoNearRate);
    return -1;
  }
  AecmAuxFilter& aux = st->aux;
  AecmAuxFilter_PresetShort(&aux);
  aux.farRate = st->echoFarRate;
  aux.nearRate = st->echoNearRate;
  aux.mode = 0;
  // Configure derives its limits from the preset and the rates, so it follows them.
  // AecmAuxFilter_Init in its place would overwrite the preset from its mode table.
  const int32_t rc = AecmAuxFilter_Configure(&aux);
  aux.dither.mode = kSignalGenUniform;
  aux.dither.levelDb = kEchoDitherDb;
  aux.dither.channels = 1;
  aux.dither.sampleRate = st->echoFarRate;
  SignalGen_Configure(&aux.dither);
  st->farActivity.channels = 1;
  st->farActivity.sampleRate = st->echoFarRate;
  LevelActivity_Init(&st->farActivity);
  return rc;
}

void AecmAuxEcho_Reset(AecmAuxEcho* st) {
  if (st == nullptr) return;
  AecmAuxFilter_Reset(&st->aux);
  st->echoMs = 0.0f;
  st->activeMs = 0.0f;
  LevelActivity_Reset(&st->farActivity);
}

int32_t AecmAuxEcho_Process(AecmAuxEcho* st, const int16_t* far, int32_t nf, const int16_t* near, int32_t nn) {
  if (st == nullptr || !BlockFits(far, nf) || !BlockFits(near, nn) || st->echoNearRate <= 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "AecmAuxEcho_Process: blocks of %d and %d refused\n",
                      nf, nn);
    return -1;
  }
  AecmAuxFilter& aux = st->aux;
  int16_t dithered[kFingerprintMaxBlock];
  if (SignalGen_Process(&aux.dither, far, nf, dithered) < 0) std::memcpy(dithered, far, sizeof(int16_t) * nf);
  AecmAuxFilter_Update(&aux, dithered, nf, near, nn, 0);

  bool loud = false;
  for (int32_t i = 0; i < nn && !loud; ++i) loud = std::abs(static_cast<int32_t>(near[i])) > kLoudNear;
  // 160 near samples at 8000 Hz make 20 ms; the rate check above keeps the divisor above zero.
  const float blockMs = 1000.0f * static_cast<float>(nn) / static_cast<float>(st->echoNearRate);
  int32_t counted = 0;
  // `len > 0` guards the division. A window of 20 frames has 640 bits: 198 differing bits give
  // 0.6906 and count, 199 give 0.6891 and do not.
  if (loud && aux.len > 0 &&
      1.0 - static_cast<double>(aux.bestDistance) / (static_cast<double>(aux.len) * 32.0) > kEchoQuality) {
    st->echoMs += blockMs;
    counted = 1;
  }
  LevelActivity_Process(&st->farActivity, far, nf);
  if (st->farActivity.activeFlag != 0) st->activeMs += blockMs;
  return counted;
}

}  // namespace zomirel
