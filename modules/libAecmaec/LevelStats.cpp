/*
 * Sorts short-term levels into 40 bins of 1 dB and reads a loud-end level from their distribution,
 * with a separate pair of functions mapping dB to a score and back. LevelStats_Update folds a
 * frame into a ring of frame sums and books the window mean in a bin; LevelStats_Estimate only
 * reads those bins. The owner sets sampleRate and ringLength before LevelStats_Reset, which
 * derives the ring contents from them.
 */
#include "modules/libAecmaec/LevelStats.h"

namespace zomirel {
namespace {

constexpr int32_t kBins = 40;
constexpr float kFloorDb = -150.0f;

}  // namespace

void LevelStats_Reset(LevelStats* stats) {
  // At 8000 Hz this is 160 levels of -150, so -24000 per entry.
  const float floor_sum = static_cast<float>(static_cast<double>(stats->sampleRate) * -150.0 * 0.02);
  stats->frameCount = 0;
  stats->ringIndex = 0;
  for (float& entry : stats->ring) entry = floor_sum;
  stats->ringTotal = static_cast<float>(stats->ringLength) * floor_sum;
  for (int32_t k = 0; k < kBins; ++k) {
    stats->binMeanDb[k] = 0.0f;
    stats->binCount[k] = 0;
  }
}

void LevelStats_Update(LevelStats* stats, const float* levels, int32_t frames) {
  stats->frameCount += 1;
  float sum = 0.0f;
  for (int32_t i = 0; i < frames; ++i) sum += levels[i];
  // The slot still holds the oldest frame's sum here, so it must be subtracted before the next
  // line overwrites it.
  stats->ringTotal += sum - stats->ring[stats->ringIndex];
  stats->ring[stats->ringIndex] = sum;
  stats->ringIndex = (stats->ringIndex + 1) % stats->ringLength;

  // One divisor serves the whole window, so frames must be above 0 and the same in each call.
  float level = stats->ringTotal / static_cast<float>(frames * stats->ringLength);
  if (level < kFloorDb) level = kFloorDb;
  // The cast truncates toward zero: -20.5 lands in bin 20, while 3.0 gives -3 and is clamped to
  // bin 0.
  int32_t bin = static_cast<int16_t>(-static_cast<int32_t>(level));
  if (bin < 0) bin = 0;
  if (bin > kBins - 1) bin = kBins - 1;
  const float count = static_cast<float>(stats->binCount[bin]);
  stats->binMeanDb[bin] = (stats->binMeanDb[bin] * count + level) / (count + 1.0f);
  stats->binCount[bin] += 1;
}

float LevelStats_Estimate(const LevelStats* stats) {
  if (stats->frameCount == 0) return kLevelStatsEmpty;
  const float frames = static_cast<float>(stats->frameCount);
  auto share = [&](int32_t k) { return static_cast<float>(stats->binCount[k]) / frames; };
  int32_t stop = -1;
  for (int32_t k = 0; k < kBins - 1; ++k) {
    const float p = share(k);
    const float next = share(k + 1);
    // Bins run from loudest to quietest. A share of 0.008 stops if the next is 0.011, but 0.01
    // followed by 0.005 goes on.
    if (p > 0.015 || (p > 0.0078 && (next > 0.01 || next - p > -0.004))) {
      stop = k;
      break;
    }
  }
  if (stop < 0) return stats->binCount[kBins - 1] != 0 ? stats->binMeanDb[kBins - 1] : kLevelStatsNoEstimate;
  if (stop == 0) return stats->binMeanDb[0];
  float weighted = 0.0f, counts = 0.0f;
  for (int32_t k = 0; k <= stop; ++k) {
    weighted += static_cast<float>(stats->binCount[k]) * stats->binMeanDb[k];
    counts += static_cast<float>(stats->binCount[k]);
  }
  // The stop bin is never empty, so counts is above 0.
  const float mean = weighted / counts;
  if (mean == kLevelStatsNoEstimate) {
    return stats->binCount[stop] != 0 ? stats->binMeanDb[stop] : kLevelStatsNoEstimate;
  }
  return mean;
}

float Level_DbToScore(float db) {
  const double l = db;
  double score;
  if (db >= -2.5f) {
    score = 4.4 + (l + 2.5) * 0.14;
  } else if (l >= -6.8) {
    score = 3.5 + (l + 6.8) * 0.9 / 4.3;
  } else if (db >= -13.5f) {
    score = 2.5 + (l + 13.5) / 6.7;
  } else if (db >= -23.5f) {
    score = 1.5 + (l + 23.5) * 0.1;
  } else if (db >= -38.0f) {
    score = 0.5 + (l + 38.0) / 14.5;
  } else {
    score = (l + 150.0) * 0.5 / 112.0;
  }
  return static_cast<float>(score);
}

float Level_ScoreToDb(float score) {
  const double s = score;
  double db;
  if (s >= 4.4) {
    db = (s - 4.4) / 0.14 - 2.5;
  } else if (s >= 3.5) {
    db = (s - 3.5) * 4.3 / 0.9 - 6.8;
  } else if (s >= 2.5) {
    db = (s - 3.5) * 6.7 - 6.8;
  } else if (s >= 1.5) {
    db = (s - 1.5) * 10.0 - 23.5;
  } else if (s >= 0.5) {
    db = (s - 0.5) * 14.5 - 38.0;
  } else {
    db = (s - 0.5) * 224.0 - 38.0;
  }
  return static_cast<float>(db);
}

}  // namespace zomirel
