#include "platform/capture/CameraConvert.h"

#include <immintrin.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

namespace zomirel::platform::capture {

namespace {

// A pair of YUYV rows to NV12 in one pass: luma of each row, chroma as the
// two rows' average; with kStretch, limited range becomes full range on the
// way (luma (y - 16) * 255/219, chroma (c - 128) * 255/224 + 128, each within
// one step of the exact value). In 16-bit lanes a YUYV row is luma in the low
// bytes and the chroma pairs, already in NV12's order, in the high bytes.
constexpr int kLumaScale = 298;    // 255/219 in 1/256
constexpr int kChromaScale = 583;  // 255/224 in 1/512

inline uint8_t ClampToByte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

template <bool kStretch>
inline uint8_t StretchLuma(int y) {
  if (!kStretch) return static_cast<uint8_t>(y);
  return ClampToByte((((std::max(y - 16, 0) << 8) | 128) * kLumaScale) >> 16);
}

// The arithmetic shift floors, as the vector multiply-high does.
template <bool kStretch>
inline uint8_t StretchChroma(int c) {
  if (!kStretch) return static_cast<uint8_t>(c);
  return ClampToByte(((((c - 128) << 7) + 64) * kChromaScale >> 16) + 128);
}

// Pixels [from, width) of a row pair, one at a time.
template <bool kStretch>
void StretchPairTail(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int from,
                     int width) {
  for (int x = from; x < width; x += 2) {
    y0[x] = StretchLuma<kStretch>(row0[2 * x]);
    y0[x + 1] = StretchLuma<kStretch>(row0[2 * x + 2]);
    y1[x] = StretchLuma<kStretch>(row1[2 * x]);
    y1[x + 1] = StretchLuma<kStretch>(row1[2 * x + 2]);
    uv[x] = StretchChroma<kStretch>((row0[2 * x + 1] + row1[2 * x + 1] + 1) >> 1);
    uv[x + 1] = StretchChroma<kStretch>((row0[2 * x + 3] + row1[2 * x + 3] + 1) >> 1);
  }
}

template <bool kStretch>
inline __m128i StretchLuma16(__m128i y) {
  if (!kStretch) return y;
  const __m128i v = _mm_subs_epu16(y, _mm_set1_epi16(16));
  return _mm_mulhi_epu16(_mm_or_si128(_mm_slli_epi16(v, 8), _mm_set1_epi16(128)), _mm_set1_epi16(kLumaScale));
}

template <bool kStretch>
inline __m128i StretchChroma16(__m128i c) {
  if (!kStretch) return c;
  const __m128i d = _mm_sub_epi16(c, _mm_set1_epi16(128));
  const __m128i scaled =
      _mm_mulhi_epi16(_mm_add_epi16(_mm_slli_epi16(d, 7), _mm_set1_epi16(64)), _mm_set1_epi16(kChromaScale));
  return _mm_add_epi16(scaled, _mm_set1_epi16(128));
}

// SSE2, which every x86-64 processor has: 16 pixels of both rows a step.
template <bool kStretch>
void StretchPairSse2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1, uint8_t* uv, int width) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 2 * x));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 2 * x + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 2 * x));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 2 * x + 16));
    const __m128i ya0 = StretchLuma16<kStretch>(_mm_and_si128(a0, low));
    const __m128i ya1 = StretchLuma16<kStretch>(_mm_and_si128(a1, low));
    const __m128i yb0 = StretchLuma16<kStretch>(_mm_and_si128(b0, low));
    const __m128i yb1 = StretchLuma16<kStretch>(_mm_and_si128(b1, low));
    const __m128i c0 = StretchChroma16<kStretch>(_mm_avg_epu16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(b0, 8)));
    const __m128i c1 = StretchChroma16<kStretch>(_mm_avg_epu16(_mm_srli_epi16(a1, 8), _mm_srli_epi16(b1, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(ya0, ya1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(yb0, yb1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(c0, c1));
  }
  StretchPairTail<kStretch>(row0, row1, y0, y1, uv, x, width);
}

template <bool kStretch>
__attribute__((target("avx2"))) inline __m256i StretchLuma32(__m256i y) {
  if (!kStretch) return y;
  const __m256i v = _mm256_subs_epu16(y, _mm256_set1_epi16(16));
  return _mm256_mulhi_epu16(_mm256_or_si256(_mm256_slli_epi16(v, 8), _mm256_set1_epi16(128)),
                            _mm256_set1_epi16(kLumaScale));
}

template <bool kStretch>
__attribute__((target("avx2"))) inline __m256i StretchChroma32(__m256i c) {
  if (!kStretch) return c;
  const __m256i d = _mm256_sub_epi16(c, _mm256_set1_epi16(128));
  const __m256i scaled = _mm256_mulhi_epi16(_mm256_add_epi16(_mm256_slli_epi16(d, 7), _mm256_set1_epi16(64)),
                                            _mm256_set1_epi16(kChromaScale));
  return _mm256_add_epi16(scaled, _mm256_set1_epi16(128));
}

// Packs two vectors of 16-bit lanes to bytes in their order (AVX2 packs
// within each 128-bit half).
__attribute__((target("avx2"))) inline __m256i PackInOrder(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

template <bool kStretch>
__attribute__((target("avx2"))) void StretchPairAvx2(const uint8_t* row0, const uint8_t* row1, uint8_t* y0, uint8_t* y1,
                                                     uint8_t* uv, int width) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 2 * x));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 2 * x + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 2 * x));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 2 * x + 32));
    const __m256i ya0 = StretchLuma32<kStretch>(_mm256_and_si256(a0, low));
    const __m256i ya1 = StretchLuma32<kStretch>(_mm256_and_si256(a1, low));
    const __m256i yb0 = StretchLuma32<kStretch>(_mm256_and_si256(b0, low));
    const __m256i yb1 = StretchLuma32<kStretch>(_mm256_and_si256(b1, low));
    const __m256i c0 = StretchChroma32<kStretch>(_mm256_avg_epu16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(b0, 8)));
    const __m256i c1 = StretchChroma32<kStretch>(_mm256_avg_epu16(_mm256_srli_epi16(a1, 8), _mm256_srli_epi16(b1, 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), PackInOrder(ya0, ya1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), PackInOrder(yb0, yb1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), PackInOrder(c0, c1));
  }
  StretchPairSse2<kStretch>(row0 + 2 * x, row1 + 2 * x, y0 + x, y1 + x, uv + x, width - x);
}

bool IsNV12(const PixelBuffer& buffer) {
  return buffer.format() == kPixelFormat_420YpCbCr8BiPlanarFullRange ||
         buffer.format() == kPixelFormat_420YpCbCr8BiPlanarVideoRange;
}

}  // namespace

bool ConvertYuyvToNV12(const uint8_t* yuyv, int stride, int width, int height, bool limited_range, PixelBuffer* nv12) {
  if (!yuyv || !nv12 || !IsNV12(*nv12) || nv12->width() != width || nv12->height() != height) return false;
  // Each row is read whole: a driver's stride shorter than that would take
  // the last rows from past the frame.
  if (stride < 0 || static_cast<int64_t>(stride) < int64_t{width} * 2) return false;
  if (nv12->Lock(0) != kMediaSuccess) return false;
  uint8_t* y_plane = nv12->BaseAddressOfPlane(0);
  uint8_t* uv_plane = nv12->BaseAddressOfPlane(1);
  const int y_stride = static_cast<int>(nv12->BytesPerRowOfPlane(0));
  const int uv_stride = static_cast<int>(nv12->BytesPerRowOfPlane(1));
  // Our own pass even without the stretch: libyuv's YUY2ToNV12 gets the
  // chroma of the last pixels wrong when the width is not a multiple of 32.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  using PairFunction = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int);
  PairFunction pair = limited_range ? (avx2 ? StretchPairAvx2<true> : StretchPairSse2<true>)
                                    : (avx2 ? StretchPairAvx2<false> : StretchPairSse2<false>);
  for (int row = 0; row + 1 < height; row += 2) {
    const uint8_t* row0 = yuyv + static_cast<ptrdiff_t>(row) * stride;
    uint8_t* y0 = y_plane + static_cast<ptrdiff_t>(row) * y_stride;
    pair(row0, row0 + stride, y0, y0 + y_stride, uv_plane + static_cast<ptrdiff_t>(row / 2) * uv_stride, width);
  }
  nv12->Unlock(0);
  return true;
}

bool ConvertMjpegToNV12(const uint8_t* jpeg, size_t size, PixelBuffer* nv12) {
  if (!jpeg || size == 0 || !nv12 || !IsNV12(*nv12)) return false;
  if (nv12->Lock(0) != kMediaSuccess) return false;
  // The decoder refuses a picture whose size is not the one given.
  const int width = nv12->width();
  const int height = nv12->height();
  const int result = libyuv::MJPGToNV12(jpeg, size, nv12->BaseAddressOfPlane(0),
                                        static_cast<int>(nv12->BytesPerRowOfPlane(0)), nv12->BaseAddressOfPlane(1),
                                        static_cast<int>(nv12->BytesPerRowOfPlane(1)), width, height, width, height);
  nv12->Unlock(0);
  return result == 0;
}

}  // namespace zomirel::platform::capture
