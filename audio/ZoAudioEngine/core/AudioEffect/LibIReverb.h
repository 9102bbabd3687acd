// The reverberator stage of the voice reverb: one GVerb, a pre-delay on the
// reverberated (wet) signal and a dry/wet mix. Samples are floats on the
// 16-bit scale; stored wet values are truncated to whole numbers of it.
//
// Procedural: LibIReverbOpen returns an owned handle (null on bad values)
// that LibIReverbClose releases. Blocks of any length are taken; those
// longer than the work buffers are worked through in pieces.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioEffect/gverb.h"

namespace zomirel::audio {

struct LibIReverb {
  int32_t rate = 0;
  int32_t channels = 0;
  int32_t frame_samples = 0;
  float max_delay_seconds = 0;
  std::vector<float> fDelayBufL;
  std::vector<float> fDelayBufR;
  int32_t delay_length = 1;
  // Shared by both pre-delays; kept below twice delay_length, which leaves
  // every slot it selects unchanged.
  int64_t delay_counter = 0;
  std::vector<float> OutL;
  std::vector<float> OutR;
  float dry_gain = 0.8f;
  float wet_gain = 1.0f;
  float early_gain = 0;
  float reverb_time = 0;
  Gverb* gverb = nullptr;
};

LibIReverb* LibIReverbOpen(int32_t rate, int32_t channels, int32_t frame_samples, float max_delay_seconds);
void LibIReverbClose(LibIReverb* handle);
// Closes `handle` (may be null) and opens a new one with every setting back
// at its initial value; null when the values are refused.
LibIReverb* LibIReverbReset(LibIReverb* handle, int32_t rate, int32_t channels, int32_t frame_samples,
                            float max_delay_seconds);
// 1 reverberation time (value × 16.2 s), 2 dry and early levels, 3 wet
// level, 4 pre-delay (fraction of the longest); other indexes are ignored.
void LibIReverbSetParam(LibIReverb* handle, int32_t index, float value);
// Mono: n samples. Stereo: n interleaved samples, joined into `out` when
// n / 2 × 2 equals out_count. 0, or -1 for a null handle or buffer or n < 1.
int32_t LibIReverbProcess(LibIReverb* handle, const float* in, int32_t n, float* out, int32_t out_count);
int32_t LibIReverbGetChannels(const LibIReverb* handle);

float LibIReverbDelayLeft(LibIReverb* handle, float w);
float LibIReverbDelayRight(LibIReverb* handle, float w);

// Split interleaved stereo into two channel buffers or join them; nothing
// happens unless there are two channels and frames × 2 equals the
// interleaved count.
void Deinterleave16(const int16_t* in, int16_t* left, int16_t* right, int32_t frames, int32_t count,
                    int32_t channels);
void Interleave16(const int16_t* left, const int16_t* right, int16_t* out, int32_t frames, int32_t count,
                  int32_t channels);
void Deinterleave32(const float* in, float* left, float* right, int32_t frames, int32_t count, int32_t channels);
void Interleave32(const float* left, const float* right, float* out, int32_t frames, int32_t count,
                  int32_t channels);

}  // namespace zomirel::audio
