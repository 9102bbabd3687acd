/*
 * Moves samples between interleaved and per-channel buffers; the 16-bit and 32-bit stereo entry
 * points share one template, and the versions for any channel count go channel by channel.
 */
#include "modules/libAecmaec/ChannelConvert.h"

namespace zomirel {
namespace {

template <typename T>
void StereoConvert(int32_t a, int32_t b, int32_t n, const T* src1, const T* src2, T* dst1, T* dst2) {
  if (a >= b) {
    // Here n counts samples per channel, in the split below it counts both channels. dst1 must not
    // be src1: at i = 0 the write to dst1[1] would destroy src1[1] before it is read.
    for (int32_t i = 0; i < n; ++i) {
      T left = src1[i];
      T right = src2[i];
      dst1[2 * i] = left;
      dst1[2 * i + 1] = right;
    }
    return;
  }
  // An odd last sample has no partner and is dropped: n = 5 gives 2 pairs.
  for (int32_t i = 0; i < n / 2; ++i) {
    T left = src1[2 * i];
    T right = src1[2 * i + 1];
    dst1[i] = left;
    dst2[i] = right;
  }
}

}  // namespace

void Stereo16_Convert(int32_t a, int32_t b, int32_t n, const int16_t* src1, const int16_t* src2, int16_t* dst1,
                      int16_t* dst2) {
  StereoConvert(a, b, n, src1, src2, dst1, dst2);
}

void Stereo32_Convert(int32_t a, int32_t b, int32_t n, const int32_t* src1, const int32_t* src2, int32_t* dst1,
                      int32_t* dst2) {
  StereoConvert(a, b, n, src1, src2, dst1, dst2);
}

int32_t Channels16_Deinterleave(const int16_t* in, int32_t total, int16_t* const* channels, int32_t count) {
  if (count < 1) return 0;
  int32_t frames = total / count;
  for (int32_t c = 0; c < count; ++c)
    for (int32_t i = 0; i < frames; ++i) channels[c][i] = in[i * count + c];
  return frames;
}

void Channels16_Interleave(int16_t* out, int32_t frames, const int16_t* const* channels, int32_t count) {
  for (int32_t c = 0; c < count; ++c)
    for (int32_t i = 0; i < frames; ++i) out[i * count + c] = channels[c][i];
}

}  // namespace zomirel
