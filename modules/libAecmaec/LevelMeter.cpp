/*
 * Converts sample peaks to dB and follows them with a meter that rises at once and falls at a
 * fixed rate. The measuring calls all go through Measure, which reads levels from one process-wide
 * table and carries the last level in lastDb from call to call. LevelMeter_Init must run after
 * sampleRate and releaseMs are set and before measuring, since it derives the fall per frame.
 */
#include "modules/libAecmaec/LevelMeter.h"

#include <mutex>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zomirel {
namespace {

// One entry more than 32768, because the magnitude of -32768 is itself an index.
constexpr int32_t kTableSize = 32769;
constexpr int32_t kMeanScratchFrames = 1056;

float g_db_table[kTableSize];
std::once_flag g_db_table_once;

// Instances are created on several threads; the table is written once.
void FillTable() {
  for (int32_t i = 0; i < kTableSize - 1; ++i) {
    const float ratio = static_cast<float>(i) * 3.0517578e-5f;
    g_db_table[i] = static_cast<float>(20.0 * std::log10(static_cast<double>(ratio)));
  }
  g_db_table[kTableSize - 1] = 0.0f;
}

void BuildTable() { std::call_once(g_db_table_once, FillTable); }

float PeakDb(int64_t peak) {
  if (peak <= 32768) return g_db_table[peak];
  return static_cast<float>(20.0 * std::log10(static_cast<double>(peak) * (1.0 / 32768.0)));
}

template <typename Sample>
void Measure(LevelMeter* meter, const Sample* samples, int32_t count, float* levels) {
  if (meter->channels != 1 && meter->channels != 2) return;
  BuildTable();
  const int32_t channels = meter->channels;
  const int32_t frames = count / channels;
  float level = meter->lastDb;
  for (int32_t f = 0; f < frames; ++f) {
    // Widened first, as the magnitude of INT32_MIN does not fit in 32 bits.
    int64_t peak = std::llabs(static_cast<int64_t>(samples[f * channels]));
    if (channels == 2) {
      const int64_t right = std::llabs(static_cast<int64_t>(samples[f * channels + 1]));
      if (right > peak) peak = right;
    }
    const float v = PeakDb(peak);
    // A zero peak reads minus infinity, so in silence the falling line wins and the level stays
    // finite.
    const float fallen = level - meter->decayDbPerSample;
    level = v > fallen ? v : fallen;
    levels[f] = level;
  }
  if (frames > 0) meter->lastDb = level;
}

}  // namespace

const float* LevelMeter_DbTable() {
  BuildTable();
  return g_db_table;
}

void LevelMeter_Reset(LevelMeter* meter) { meter->lastDb = -150.0f; }

void LevelMeter_Init(LevelMeter* meter) {
  // 80 dB spread over releaseMs / 1000 x sampleRate frames; 16000 Hz and 250 ms give 0.02 dB per
  // frame.
  meter->decayDbPerSample = 80000.0f / (static_cast<float>(meter->sampleRate) * meter->releaseMs);
  BuildTable();
}

void LevelMeter_Process(LevelMeter* meter, const int32_t* samples, int32_t count, float* levels) {
  Measure(meter, samples, count, levels);
}

void LevelMeter_ProcessS16(LevelMeter* meter, const int16_t* samples, int32_t count, float* levels) {
  Measure(meter, samples, count, levels);
}

float LevelMeter_MeanS16(LevelMeter* meter, const int16_t* samples, int32_t count) {
  if (meter->channels != 1 && meter->channels != 2) return std::numeric_limits<float>::quiet_NaN();
  // The scratch holds 1056 frames; longer blocks go through it in turns so
  // that every frame still counts.
  float scratch[kMeanScratchFrames];
  const int32_t channels = meter->channels;
  const int32_t frames = count / channels;
  float sum = 0.0f;
  for (int32_t done = 0; done < frames; done += kMeanScratchFrames) {
    const int32_t chunk = frames - done < kMeanScratchFrames ? frames - done : kMeanScratchFrames;
    // lastDb links the turns, so the fall runs on across chunk borders as in one pass.
    Measure(meter, samples + done * channels, chunk * channels, scratch);
    for (int32_t i = 0; i < chunk; ++i) sum += scratch[i];
  }
  return sum / static_cast<float>(frames);
}

}  // namespace zomirel
