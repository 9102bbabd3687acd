/*
 * Keeps a running mean per channel and subtracts it from each block. A call first sums the whole
 * block, blends its average into the stored mean, and only then writes output, so the block is
 * corrected with a mean that already includes it. The means carry over between calls until
 * DcRemover_Reset.
 */
#include "modules/libAecmaec/DcRemover.h"

namespace zomirel {
namespace {

// A NaN fails both comparisons and comes out as 32767.
int16_t Saturate(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(v < 32767.0f ? v : 32767.0f);
}

// From a mean of 0, a block averaging 1000 gives 150, and a second one gives 277.5.
float Track(float mean, float block_mean) {
  return static_cast<float>(static_cast<double>(mean) * 0.85 + static_cast<double>(block_mean) * 0.15);
}

}  // namespace

void DcRemover_Reset(DcRemover* dc) {
  dc->mean[0] = 0.0f;
  dc->mean[1] = 0.0f;
}

int32_t DcRemover_Config(DcRemover* dc) {
  dc->samplesPer20ms = static_cast<int32_t>(static_cast<double>(dc->sampleRate) * 0.02);
  return dc->samplesPer20ms;
}

void DcRemover_Process(DcRemover* dc, const int16_t* in, int32_t samples, int16_t* out) {
  if (dc->channels == 1) {
    // An empty block would turn the mean into NaN for good.
    if (samples < 1) return;
    float sum = 0.0f;
    for (int32_t i = 0; i < samples; ++i) sum += static_cast<float>(in[i]);
    dc->mean[0] = Track(dc->mean[0], sum / static_cast<float>(samples));
    // Runs after the sum is complete, because `out` may overwrite `in`.
    for (int32_t i = 0; i < samples; ++i) out[i] = Saturate(static_cast<float>(in[i]) - dc->mean[0]);
  } else if (dc->channels == 2) {
    const int32_t frames = samples / 2;
    if (frames < 1) return;
    float left = 0.0f, right = 0.0f;
    for (int32_t i = 0; i + 1 < samples; i += 2) {
      left += static_cast<float>(in[i]);
      right += static_cast<float>(in[i + 1]);
    }
    // An odd last sample belongs to the left channel.
    if (samples % 2 != 0) left += static_cast<float>(in[samples - 1]);
    dc->mean[0] = Track(dc->mean[0], left / static_cast<float>(frames));
    dc->mean[1] = Track(dc->mean[1], right / static_cast<float>(frames));
    for (int32_t i = 0; i < samples; ++i) out[i] = Saturate(static_cast<float>(in[i]) - dc->mean[i % 2]);
  }
}

}  // namespace zomirel
