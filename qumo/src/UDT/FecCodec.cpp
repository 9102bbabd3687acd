/*
 * Computes parity payloads over GF(2^8) and rebuilds lost data payloads from them. SetNM must
 * succeed first: it picks or builds the coefficient set for k data and m parity payloads and makes
 * it current. Encode and RecoveryFEC then both reduce their work to one matrix product, with
 * coefficients expanded into tables in the layout that the active kernel reads. The kernel choice
 * is shared by the whole process, while the field tables, cached sets and decode scratch belong to
 * one codec, so calls on the same codec must not overlap.
 */
#include "qumo/src/UDT/FecCodec.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

namespace zomirel {

namespace {

// x^8 + x^4 + x^3 + x^2 + 1. Encoder and decoder must use the same polynomial, as it defines every
// product: 2 × 0x80 is 0x100, which reduces to 0x1D.
constexpr uint32_t kPolynomial = 0x11D;

// The vector paths split each byte into two nibbles and look both up in
// 16-entry product tables; they are chosen once, by what the CPU offers.
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
bool HasSsse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}

// Adds g × src to dst in blocks of 32 bytes and returns how many bytes it handled, a multiple of
// 32. The caller must finish the rest. For g = 2 and the byte 0x81, low[1] = 0x02 and high[8] =
// 0x1D combine to 0x1F.
__attribute__((target("avx2"))) uint32_t MulAddAvx2(uint8_t* dst, const uint8_t* src,
                                                    const uint8_t* low, const uint8_t* high,
                                                    uint32_t length) {
  // The byte shuffle looks up within each 128-bit lane, so both lanes need their own copy of the
  // 16 entries.
  const __m256i low_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i high_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  uint32_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_shuffle_epi8(low_table, _mm256_and_si256(s, mask));
    // There is no shift by bytes, so the 64-bit shift drags bits in from the neighbouring byte;
    // the mask removes them. An index with its top bit set would also make the shuffle return 0.
    const __m256i hi =
        _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    d = _mm256_xor_si256(d, _mm256_xor_si256(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
  }
  return i;
}

// The 16-byte counterpart of MulAddAvx2, with the same contract: it returns a multiple of 16 and
// leaves the tail. MulAdd also runs it on what the wider loop left over.
__attribute__((target("ssse3"))) uint32_t MulAddSsse3(uint8_t* dst, const uint8_t* src,
                                                      const uint8_t* low, const uint8_t* high,
                                                      uint32_t length) {
  const __m128i low_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i high_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  const __m128i mask = _mm_set1_epi8(0x0F);
  uint32_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i lo = _mm_shuffle_epi8(low_table, _mm_and_si128(s, mask));
    const __m128i hi = _mm_shuffle_epi8(high_table, _mm_and_si128(_mm_srli_epi64(s, 4), mask));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
    d = _mm_xor_si128(d, _mm_xor_si128(lo, hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
  }
  return i;
}


// The products of one coefficient g, as the nibble paths look them up:
// bytes 0..15 hold g × n, bytes 16..31 hold g × (n << 4).
constexpr size_t kFecTableBytes = 32;
// Multiplying by g is linear over GF(2): the paths with the Galois-field
// affine instruction take it as an 8 × 8 bit matrix, byte 7 - i holding the
// bits of the input that make bit i of the product.
constexpr size_t kFecMatrixBytes = 8;

// dst[r] = Σ_c g[r][c] × src[c] over `length` bytes, for `rows` outputs and
// `sources` inputs, with the coefficients given as their product tables
// (row-major, kFecTableBytes each). Every output byte is written, so a chunk
// computed twice comes out the same: the vector paths end on a last chunk
// that overlaps the one before instead of a scalar tail.
using FecProductRowsFn = void (*)(uint32_t length, int sources, int rows, const uint8_t* tables,
                                  const uint8_t* const* src, uint8_t* const* dst);

// The reference form of the product and the end of the nibble fallback chain, taken for lengths
// below 16. Outputs must not overlap sources, because an output is cleared before the sources are
// read.
void FecProductRowsScalar(uint32_t length, int sources, int rows, const uint8_t* tables,
                          const uint8_t* const* src, uint8_t* const* dst) {
  for (int r = 0; r < rows; ++r) {
    uint8_t* out = dst[r];
    std::memset(out, 0, length);
    for (int c = 0; c < sources; ++c) {
      const uint8_t* t = tables + (static_cast<size_t>(r) * sources + c) * kFecTableBytes;
      const uint8_t* in = src[c];
      // The product of a byte is the XOR of the products of its two halves, since multiplication
      // distributes over XOR.
      for (uint32_t i = 0; i < length; ++i) out[i] ^= t[in[i] & 15] ^ t[16 + (in[i] >> 4)];
    }
  }
}

// Up to four outputs at once: each source chunk is loaded and split into
// nibbles once for all of them, and the sums stay in registers.
template <int N>
__attribute__((target("ssse3"))) void FecProductChunkSsse3(uint32_t at, int sources,
                                                           const uint8_t* tables,
                                                           const uint8_t* const* src,
                                                           uint8_t* const* dst) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  __m128i sum[N];
  for (int n = 0; n < N; ++n) sum[n] = _mm_setzero_si128();
  // Tables are row-major, so the same source's table for the next output lies one whole row
  // further on. Stepping t by this amount walks the outputs while the source chunk stays loaded.
  const size_t row_bytes = static_cast<size_t>(sources) * kFecTableBytes;
  for (int c = 0; c < sources; ++c) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[c] + at));
    const __m128i lo = _mm_and_si128(s, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
    const uint8_t* t = tables + c * kFecTableBytes;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n, t += row_bytes) {
      const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
      const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16));
      sum[n] = _mm_xor_si128(sum[n],
                             _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
    }
  }
  // Stores happen after the last source is read, and they overwrite the output instead of adding
  // to it. That is what lets the caller compute an overlapping chunk again.
  for (int n = 0; n < N; ++n) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[n] + at), sum[n]);
}

// Same scheme as the SSSE3 chunk on 32 bytes. The 16-entry tables are copied to both lanes because
// the shuffle does not cross them.
template <int N>
__attribute__((target("avx2"))) void FecProductChunkAvx2(uint32_t at, int sources,
                                                         const uint8_t* tables,
                                                         const uint8_t* const* src,
                                                         uint8_t* const* dst) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  __m256i sum[N];
  for (int n = 0; n < N; ++n) sum[n] = _mm256_setzero_si256();
  const size_t row_bytes = static_cast<size_t>(sources) * kFecTableBytes;
  for (int c = 0; c < sources; ++c) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[c] + at));
    const __m256i lo = _mm256_and_si256(s, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
    const uint8_t* t = tables + c * kFecTableBytes;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n, t += row_bytes) {
      const __m256i tl =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
      const __m256i th =
          _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
      sum[n] = _mm256_xor_si256(
          sum[n], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo), _mm256_shuffle_epi8(th, hi)));
    }
  }
  for (int n = 0; n < N; ++n) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[n] + at), sum[n]);
  }
}

// Same scheme on 64 bytes, with the tables repeated in four lanes. The byte shuffle needs
// AVX-512BW; the AVX-512F set alone does not have it.
template <int N>
__attribute__((target("avx512f,avx512bw"))) void FecProductChunkAvx512(
    uint32_t at, int sources, const uint8_t* tables, const uint8_t* const* src,
    uint8_t* const* dst) {
  // The zero-masked forms: GCC warns about the undefined filler of the plain
  // shift and broadcast.
  constexpr __mmask8 kAllQwords = 0xFF;
  // All 16 bits set keep each 32-bit element, so the masked broadcast gives the same result as the
  // plain one.
  constexpr __mmask16 kAllDwords = 0xFFFF;
  const __m512i mask = _mm512_set1_epi8(0x0F);
  __m512i sum[N];
  for (int n = 0; n < N; ++n) sum[n] = _mm512_setzero_si512();
  const size_t row_bytes = static_cast<size_t>(sources) * kFecTableBytes;
  for (int c = 0; c < sources; ++c) {
    const __m512i s = _mm512_loadu_si512(src[c] + at);
    const __m512i lo = _mm512_and_si512(s, mask);
    const __m512i hi = _mm512_and_si512(_mm512_maskz_srli_epi64(kAllQwords, s, 4), mask);
    const uint8_t* t = tables + c * kFecTableBytes;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n, t += row_bytes) {
      const __m512i tl = _mm512_maskz_broadcast_i32x4(
          kAllDwords, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
      const __m512i th = _mm512_maskz_broadcast_i32x4(
          kAllDwords, _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16)));
      sum[n] = _mm512_xor_si512(
          sum[n], _mm512_xor_si512(_mm512_shuffle_epi8(tl, lo), _mm512_shuffle_epi8(th, hi)));
    }
  }
  for (int n = 0; n < N; ++n) _mm512_storeu_si512(dst[n] + at, sum[n]);
}

// Bytes below one vector with the matrix layout: bit i of g × x is the
// parity of x under the mask for bit i.
void FecProductRowsMatrixScalar(uint32_t length, int sources, int rows, const uint8_t* tables,
                                const uint8_t* const* src, uint8_t* const* dst) {
  for (int r = 0; r < rows; ++r) {
    uint8_t* out = dst[r];
    std::memset(out, 0, length);
    for (int c = 0; c < sources; ++c) {
      const uint8_t* t = tables + (static_cast<size_t>(r) * sources + c) * kFecMatrixBytes;
      const uint8_t* in = src[c];
      for (uint32_t i = 0; i < length; ++i) {
        uint32_t product = 0;
        for (int bit = 0; bit < 8; ++bit) {
          // The matrix is stored with the mask for bit 0 in its last byte. For g = 2 that mask is
          // 0x80: an input of 0x80 gives 0x1D, whose lowest bit is set, while an input of 0x01
          // gives 0x02, whose lowest bit is clear.
          product |= static_cast<uint32_t>(__builtin_parity(t[7 - bit] & in[i])) << bit;
        }
        out[i] ^= static_cast<uint8_t>(product);
      }
    }
  }
}

// One affine instruction per source and output replaces the two lookups,
// the mask and the shift of the nibble paths.
template <int N>
__attribute__((target("gfni"))) void FecProductChunkGfni128(uint32_t at, int sources,
                                                            const uint8_t* tables,
                                                            const uint8_t* const* src,
                                                            uint8_t* const* dst) {
  __m128i sum[N];
  for (int n = 0; n < N; ++n) sum[n] = _mm_setzero_si128();
  const size_t row_bytes = static_cast<size_t>(sources) * kFecMatrixBytes;
  for (int c = 0; c < sources; ++c) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[c] + at));
    const uint8_t* t = tables + c * kFecMatrixBytes;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n, t += row_bytes) {
      uint64_t matrix;
      // The table is a plain byte array, so the 8 bytes are copied out instead of being read
      // through a cast pointer. The load keeps their order, and the matrix layout was stored with
      // that in mind.
      std::memcpy(&matrix, t, sizeof(matrix));
      const __m128i a = _mm_set1_epi64x(static_cast<int64_t>(matrix));
      // The instruction applies one 64-bit matrix to the 8 bytes in the same position, hence the
      // broadcast to both halves. The last argument is a constant to be XORed in; 0 leaves a pure
      // multiplication.
      sum[n] = _mm_xor_si128(sum[n], _mm_gf2p8affine_epi64_epi8(s, a, 0));
    }
  }
  for (int n = 0; n < N; ++n) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[n] + at), sum[n]);
}

// The 32-byte form of the affine chunk. It needs AVX2 besides GFNI for the 256-bit integer XOR and
// broadcast.
template <int N>
__attribute__((target("gfni,avx2"))) void FecProductChunkGfni256(uint32_t at, int sources,
                                                                 const uint8_t* tables,
                                                                 const uint8_t* const* src,
                                                                 uint8_t* const* dst) {
  __m256i sum[N];
  for (int n = 0; n < N; ++n) sum[n] = _mm256_setzero_si256();
  const size_t row_bytes = static_cast<size_t>(sources) * kFecMatrixBytes;
  for (int c = 0; c < sources; ++c) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[c] + at));
    const uint8_t* t = tables + c * kFecMatrixBytes;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n, t += row_bytes) {
      uint64_t matrix;
      std::memcpy(&matrix, t, sizeof(matrix));
      const __m256i a = _mm256_set1_epi64x(static_cast<int64_t>(matrix));
      sum[n] = _mm256_xor_si256(sum[n], _mm256_gf2p8affine_epi64_epi8(s, a, 0));
    }
  }
  for (int n = 0; n < N; ++n) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[n] + at), sum[n]);
  }
}

// The 64-byte form of the affine chunk, reading the same 8-byte matrices as the narrower ones, so
// one table set serves the whole fallback chain.
template <int N>
__attribute__((target("gfni,avx512f,avx512bw"))) void FecProductChunkGfni512(
    uint32_t at, int sources, const uint8_t* tables, const uint8_t* const* src,
    uint8_t* const* dst) {
  __m512i sum[N];
  for (int n = 0; n < N; ++n) sum[n] = _mm512_setzero_si512();
  const size_t row_bytes = static_cast<size_t>(sources) * kFecMatrixBytes;
  for (int c = 0; c < sources; ++c) {
    const __m512i s = _mm512_loadu_si512(src[c] + at);
    const uint8_t* t = tables + c * kFecMatrixBytes;
    // Unrolled, so that the sums stay in registers.
#pragma GCC unroll 4
    for (int n = 0; n < N; ++n, t += row_bytes) {
      uint64_t matrix;
      std::memcpy(&matrix, t, sizeof(matrix));
      const __m512i a = _mm512_set1_epi64(static_cast<int64_t>(matrix));
      sum[n] = _mm512_xor_si512(sum[n], _mm512_gf2p8affine_epi64_epi8(s, a, 0));
    }
  }
  for (int n = 0; n < N; ++n) _mm512_storeu_si512(dst[n] + at, sum[n]);
}

// Walks `rows` in groups of four over chunks of `Width` bytes; lengths below
// one chunk go to `narrower`.
template <uint32_t Width, void (*Chunk4)(uint32_t, int, const uint8_t*, const uint8_t* const*,
                                         uint8_t* const*),
          void (*Chunk3)(uint32_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*),
          void (*Chunk2)(uint32_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*),
          void (*Chunk1)(uint32_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*),
          FecProductRowsFn narrower, size_t TableBytes = kFecTableBytes>
void FecProductRowsVector(uint32_t length, int sources, int rows, const uint8_t* tables,
                          const uint8_t* const* src, uint8_t* const* dst) {
  // The tables are passed on untouched, so `narrower` must read the same layout as this width.
  // With 40 bytes, the 64-byte kernel hands over to the 32-byte one; with 10 bytes the call falls
  // through to the scalar form.
  if (length < Width) {
    narrower(length, sources, rows, tables, src, dst);
    return;
  }
  const size_t row_bytes = static_cast<size_t>(sources) * TableBytes;
  // Six rows run as a group of 4 and a group of 2. Tables and output pointers advance together,
  // while the sources are the same for each group.
  for (int r = 0; r < rows; r += 4) {
    const int group = rows - r < 4 ? rows - r : 4;
    const uint8_t* t = tables + r * row_bytes;
    uint8_t* const* out = dst + r;
    for (uint32_t at = 0;; at += Width) {
      // Pulls the last chunk back so that it ends exactly at `length`. For 100 bytes and a width
      // of 32 the chunks start at 0, 32, 64 and 68, and bytes 68 to 95 are computed twice. This
      // needs length >= Width, which the check at the top ensures.
      if (at + Width > length) at = length - Width;
      switch (group) {
        case 4: Chunk4(at, sources, t, src, out); break;
        case 3: Chunk3(at, sources, t, src, out); break;
        case 2: Chunk2(at, sources, t, src, out); break;
        default: Chunk1(at, sources, t, src, out); break;
      }
      // Tested after the chunk, so a length that is a multiple of the width does not get an extra
      // one: 64 bytes end after the chunk at 32.
      if (at + Width >= length) break;
    }
  }
}

constexpr FecProductRowsFn kFecProductRowsSsse3 =
    &FecProductRowsVector<16, &FecProductChunkSsse3<4>, &FecProductChunkSsse3<3>,
                          &FecProductChunkSsse3<2>, &FecProductChunkSsse3<1>,
                          &FecProductRowsScalar>;
constexpr FecProductRowsFn kFecProductRowsAvx2 =
    &FecProductRowsVector<32, &FecProductChunkAvx2<4>, &FecProductChunkAvx2<3>,
                          &FecProductChunkAvx2<2>, &FecProductChunkAvx2<1>, kFecProductRowsSsse3>;

constexpr FecProductRowsFn kFecProductRowsAvx512 =
    &FecProductRowsVector<64, &FecProductChunkAvx512<4>, &FecProductChunkAvx512<3>,
                          &FecProductChunkAvx512<2>, &FecProductChunkAvx512<1>,
                          kFecProductRowsAvx2>;

constexpr FecProductRowsFn kFecProductRowsGfni128 =
    &FecProductRowsVector<16, &FecProductChunkGfni128<4>, &FecProductChunkGfni128<3>,
                          &FecProductChunkGfni128<2>, &FecProductChunkGfni128<1>,
                          &FecProductRowsMatrixScalar, kFecMatrixBytes>;
constexpr FecProductRowsFn kFecProductRowsGfni256 =
    &FecProductRowsVector<32, &FecProductChunkGfni256<4>, &FecProductChunkGfni256<3>,
                          &FecProductChunkGfni256<2>, &FecProductChunkGfni256<1>,
                          kFecProductRowsGfni128, kFecMatrixBytes>;
constexpr FecProductRowsFn kFecProductRowsGfni512 =
    &FecProductRowsVector<64, &FecProductChunkGfni512<4>, &FecProductChunkGfni512<3>,
                          &FecProductChunkGfni512<2>, &FecProductChunkGfni512<1>,
                          kFecProductRowsGfni256, kFecMatrixBytes>;

// One way to compute the product. `rows` and `table_bytes` belong together: a kernel given tables
// of the other layout would read wrong coefficients or run past the end.
struct FecKernel {
  const char* name;
  FecProductRowsFn rows;
  // kFecTableBytes or kFecMatrixBytes per coefficient.
  size_t table_bytes;
  bool (*usable)();
};

bool Always() { return true; }
bool HasGfni() { return __builtin_cpu_supports("gfni"); }
bool HasAvx512() { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }
// GFNI by itself covers the 16-byte form. The wider forms also need their vector set, so both are
// tested.
bool HasGfniAvx2() { return HasGfni() && HasAvx2(); }
bool HasGfniAvx512() { return HasGfni() && HasAvx512(); }

// Best first.
constexpr FecKernel kFecKernels[] = {
    {"gfni-avx512", kFecProductRowsGfni512, kFecMatrixBytes, &HasGfniAvx512},
    {"gfni-avx2", kFecProductRowsGfni256, kFecMatrixBytes, &HasGfniAvx2},
    {"gfni-sse", kFecProductRowsGfni128, kFecMatrixBytes, &HasGfni},
    {"avx512", kFecProductRowsAvx512, kFecTableBytes, &HasAvx512},
    {"avx2", kFecProductRowsAvx2, kFecTableBytes, &HasAvx2},
    {"ssse3", kFecProductRowsSsse3, kFecTableBytes, &HasSsse3},
    {"scalar", &FecProductRowsScalar, kFecTableBytes, &Always},
};

// The first usable entry wins, so the order of the kernel list is the order of preference.
const FecKernel* BestFecKernel() {
  for (const FecKernel& kernel : kFecKernels) {
    if (kernel.usable()) return &kernel;
  }
  return &kFecKernels[std::size(kFecKernels) - 1];
}

// Chosen once, by what the CPU offers; tests may pick another.
std::atomic<const FecKernel*>& ActiveFecKernel() {
  static std::atomic<const FecKernel*> active{BestFecKernel()};
  return active;
}

}  // namespace

FecCodec::FecCodec() = default;
FecCodec::~FecCodec() = default;

// Fills the logarithm tables by walking the powers of 2, which reach all 255 nonzero values, then
// the full 256 × 256 product table and the scratch matrices for recovery. SetNM runs it once, on
// the first valid request.
void FecCodec::BuildTables() {
  uint32_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp_[i] = static_cast<uint8_t>(x);
    // The second copy lets an index pass 254 without a modulo; Inverse(1) reads exp_[255].
    exp_[i + 255] = static_cast<uint8_t>(x);
    log_[x] = static_cast<uint8_t>(i);
    x <<= 1;
    // Brings x back to 8 bits: 0x80 doubled is 0x100, and the XOR leaves 0x1D.
    if (x & 0x100) x ^= kPolynomial;
  }
  product_ = std::make_unique<uint8_t[]>(256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // Zero has no logarithm, so it is handled apart. For the rest, logarithms add: 2 and 4 have
      // 1 and 2, and exp_[3] is 8.
      product_[a * 256 + b] = (a == 0 || b == 0) ? 0 : exp_[(log_[a] + log_[b]) % 255];
    }
  }
  // Sized for the largest possible loss, so recovery can use them without checking their size or
  // allocating.
  decode_ = std::make_unique<uint8_t[]>(kMaxDataCount * kMaxDataCount);
  inverse_ = std::make_unique<uint8_t[]>(kMaxDataCount * kMaxDataCount);
  combined_ = std::make_unique<uint8_t[]>(kMaxDataCount * kMaxDataCount);
  initialized_ = true;
}

// Uses a × 2^(255 - log a) = 2^255 = 1. For a = 2 this is exp_[254] = 0x8E, and 2 × 0x8E is 0x11C,
// which reduces to 1. Zero has no inverse and gives 0, so callers must exclude it.
uint8_t FecCodec::Inverse(uint8_t a) const {
  if (a == 0) return 0;
  return exp_[255 - log_[a]];
}

// Selects the coefficient set for k and m in the current mode. Sets are cached, so switching
// between a few sizes does not rebuild them. Counts out of range return false before anything
// changes, and the earlier selection stays in force.
bool FecCodec::SetNM(int k, int m) {
  if (k < 1 || k > kMaxDataCount || m < 1 || m > kMaxParityCount) return false;
  if (!initialized_) BuildTables();
  k_ = k;
  m_ = m;
  CoefficientSet* chosen = nullptr;
  for (CoefficientSet& set : sets_) {
    if (set.generator && set.mode == mode_ && set.k == k && set.m == m) {
      chosen = &set;
      break;
    }
    // Remembers the least recently used set as the one to replace in case no match turns up; a
    // match found later in the loop takes its place.
    if (chosen == nullptr || set.last_use < chosen->last_use) chosen = &set;
  }
  if (chosen->mode != mode_ || chosen->k != k || chosen->m != m || !chosen->generator) {
    chosen->mode = mode_;
    chosen->k = k;
    chosen->m = m;
    chosen->generator = std::make_unique<uint8_t[]>(static_cast<size_t>(m) * k);
    // The old tables belong to the replaced generator. Without this reset, BuildSetTables would
    // see a matching width and keep them.
    chosen->table_bytes = 0;
    BuildGenerator(*chosen);
  }
  // Runs for a cached set too, because the active kernel may have changed layout since the set was
  // last used.
  BuildSetTables(*chosen, ActiveFecKernel().load()->table_bytes);
  chosen->last_use = ++use_clock_;
  current_ = chosen;
  return true;
}

// Fills m rows of k coefficients; row r holds the weights of the data payloads in parity payload
// r. Both ends must build the same matrix, so a change here breaks recovery of payloads encoded
// elsewhere.
void FecCodec::BuildGenerator(CoefficientSet& set) const {
  uint8_t* generator = set.generator.get();
  for (int r = 0; r < set.m; ++r) {
    uint8_t* row = generator + r * set.k;
    for (int c = 0; c < set.k; ++c) {
      if (set.mode == kCauchy) {
        // r stays below m and m + c does not, so x cannot be 0 as long as m + k is at most 256.
        // For m = 2, r = 1, c = 0 it is 3, whose inverse is 0xF4. A Cauchy matrix has the property
        // that any square part of it can be inverted.
        const uint8_t x = static_cast<uint8_t>((set.m + c) ^ r);
        row[c] = Inverse(x);
      } else if (r == 0) {
        row[c] = 1;
      } else {
        // Entry (r, c) is (c + 1)^r, built from the row above, so rows must be filled in order.
        // Column 2 reads 1, 3, 5, since 3 × 3 is 5 in this field. Row 0 is all ones, which makes
        // the first parity a plain XOR.
        row[c] = Mul(generator[(r - 1) * set.k + c], static_cast<uint8_t>(c + 1));
      }
    }
  }
}

// Expands the generator into kernel tables, in the same row-major order. The width doubles as the
// mark of what is built, so a repeated call with the same layout costs one comparison.
void FecCodec::BuildSetTables(CoefficientSet& set, size_t table_bytes) const {
  if (set.table_bytes == table_bytes) return;
  const size_t count = static_cast<size_t>(set.m) * set.k;
  set.tables = std::make_unique<uint8_t[]>(count * table_bytes);
  for (size_t i = 0; i < count; ++i) {
    ProductTable(set.generator[i], set.tables.get() + i * table_bytes, table_bytes);
  }
  set.table_bytes = table_bytes;
}

void FecCodec::ProductTable(uint8_t c, uint8_t* out, size_t table_bytes) const {
  const uint8_t* row = product_.get() + c * 256;
  if (table_bytes == kFecMatrixBytes) {
    // Byte j holds c × 2^j; transposing the 8 × 8 bits puts in byte i the
    // inputs that set bit i of the product, and the affine instruction
    // reads the mask for bit i from byte 7 - i.
    uint64_t x = 0;
    // Column j of the bit matrix is the product of c and a single input bit. These 8 products
    // determine the rest by linearity.
    for (int j = 0; j < 8; ++j) x |= uint64_t{row[1u << j]} << (8 * j);
    // Three rounds transpose the bits by swapping across the diagonal of 2 × 2, then 4 × 4, then 8
    // × 8 blocks.
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    // Reverses the bytes so that the mask for bit 0 ends up in byte 7 after the little-endian
    // store. For c = 1 the result is 0x0102040810204080, the identity matrix.
    x = __builtin_bswap64(x);
    std::memcpy(out, &x, sizeof(x));
    return;
  }
  for (int n = 0; n < 16; ++n) {
    out[n] = row[n];
    out[16 + n] = row[n << 4];
  }
}

// Lists the kernels this CPU can run, best first; each name is accepted by SetKernelForTesting.
std::vector<const char*> FecCodec::KernelNames() {
  std::vector<const char*> names;
  for (const FecKernel& kernel : kFecKernels) {
    if (kernel.usable()) names.push_back(kernel.name);
  }
  return names;
}

// Null restores the automatic choice. A name that is unknown, or that this CPU cannot run, returns
// false and leaves the active kernel alone.
bool FecCodec::SetKernelForTesting(const char* name) {
  if (name == nullptr) {
    ActiveFecKernel().store(BestFecKernel());
    return true;
  }
  for (const FecKernel& kernel : kFecKernels) {
    if (std::strcmp(kernel.name, name) == 0 && kernel.usable()) {
      ActiveFecKernel().store(&kernel);
      return true;
    }
  }
  return false;
}

// The k coefficients of parity row r, or null before SetNM or for a row out of range. The pointer
// leads into a cached set, so it ends when SetNM reuses that set for another size or mode.
const uint8_t* FecCodec::GeneratorRow(int r) const {
  if (current_ == nullptr || r < 0 || r >= m_) return nullptr;
  return current_->generator.get() + r * k_;
}

// The copies through memcpy allow any alignment. For 20 bytes, two 8-byte words are followed by 4
// single bytes.
void FecCodec::XorInto(uint8_t* dst, const uint8_t* src, size_t length) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < length; ++i) dst[i] ^= src[i];
}

// Adds c × src to what dst already holds, unlike the kernels, which overwrite. A zero coefficient
// adds nothing, and 1 is a plain XOR.
void FecCodec::MulAdd(uint8_t* dst, const uint8_t* src, uint8_t c, uint32_t length) const {
  if (c == 0 || length == 0 || !initialized_) return;
  if (c == 1) {
    XorInto(dst, src, length);
    return;
  }
  const uint8_t* row = product_.get() + c * 256;
  uint32_t i = 0;
  if (length >= 16 && (HasAvx2() || HasSsse3())) {
    uint8_t low[16];
    uint8_t high[16];
    for (int n = 0; n < 16; ++n) {
      low[n] = row[n];
      high[n] = row[n << 4];
    }
    // The widest loop goes first and the next ones take up its remainder. For 60 bytes AVX2 covers
    // 0 to 31, SSSE3 32 to 47, and the byte loop the last 12.
    i = HasAvx2() ? MulAddAvx2(dst, src, low, high, length) : 0;
    i += MulAddSsse3(dst + i, src + i, low, high, length - i);
  }
  for (; i + 16 <= length; i += 16) {
    for (int n = 0; n < 16; ++n) dst[i + n] ^= row[src[i + n]];
  }
  for (; i < length; ++i) dst[i] ^= row[src[i]];
}

// Writes m parity payloads of `length` bytes from k data payloads of the same length. Shorter
// payloads must be padded by the caller to a common length. A length of 0 succeeds without
// writing.
bool FecCodec::Encode(uint32_t length, const uint8_t* const* data, uint8_t* const* parity) {
  if (data == nullptr || parity == nullptr || current_ == nullptr) return false;
  for (int c = 0; c < k_; ++c) {
    if (data[c] == nullptr) return false;
  }
  for (int r = 0; r < m_; ++r) {
    if (parity[r] == nullptr) return false;
  }
  if (length > kMaxLength) {
    // An oversized length still clears the full `length` bytes of each parity buffer before
    // failing, so the buffers must really be that large.
    for (int r = 0; r < m_; ++r) std::memset(parity[r], 0, length);
    return false;
  }
  if (length > 0) {
    // The pointer is read once, so the tables and the function that reads them come from the same
    // kernel even if another thread changes the choice meanwhile.
    const FecKernel* kernel = ActiveFecKernel().load();
    BuildSetTables(*current_, kernel->table_bytes);
    kernel->rows(length, k_, m_, current_->tables.get(), data, parity);
  }
  return true;
}

// Gauss-Jordan elimination: the steps that turn `a` into the identity turn the identity into its
// inverse. `a` is destroyed. False means that the matrix is singular.
bool FecCodec::Invert(uint8_t* a, uint8_t* inverse, int n) const {
  std::memset(inverse, 0, static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) inverse[i * n + i] = 1;
  for (int p = 0; p < n; ++p) {
    // A zero on the diagonal cannot be scaled to 1, so a lower row with a nonzero entry in this
    // column is swapped in. If there is none, the rows are dependent.
    int pivot = p;
    while (pivot < n && a[pivot * n + p] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != p) {
      for (int c = 0; c < n; ++c) {
        std::swap(a[p * n + c], a[pivot * n + c]);
        std::swap(inverse[p * n + c], inverse[pivot * n + c]);
      }
    }
    const uint8_t scale = Inverse(a[p * n + p]);
    for (int c = 0; c < n; ++c) {
      a[p * n + c] = Mul(a[p * n + c], scale);
      inverse[p * n + c] = Mul(inverse[p * n + c], scale);
    }
    for (int r = 0; r < n; ++r) {
      // Saved first, because the loop below sets this very entry to 0. Rows above and below the
      // pivot are cleared, so no back substitution follows. XOR serves as subtraction in this
      // field.
      const uint8_t f = a[r * n + p];
      if (r == p || f == 0) continue;
      for (int c = 0; c < n; ++c) {
        a[r * n + c] ^= Mul(f, a[p * n + c]);
        inverse[r * n + c] ^= Mul(f, inverse[p * n + c]);
      }
    }
  }
  return true;
}

// Rebuilds the lost data payloads in place, in their own `data` buffers. `data_indices` names the
// payloads that arrived, and `parity` is indexed by parity number, not by position in
// `parity_indices`. On false, no data payload has been written.
bool FecCodec::RecoveryFEC(int n_data, const uint32_t* data_indices, int n_parity,
                           const uint32_t* parity_indices, uint32_t length, uint8_t* const* data,
                           const uint8_t* const* parity) {
  if (current_ == nullptr || data == nullptr || n_data < 0 || n_parity < 0) return false;
  // Each lost payload is one unknown and needs one parity payload, so at least k payloads must
  // have arrived in total.
  if (n_data > k_ || n_data + n_parity < k_) return false;
  if (length > kMaxLength) return false;
  if (n_data > 0 && data_indices == nullptr) return false;

  bool present[kMaxDataCount] = {};
  for (int i = 0; i < n_data; ++i) {
    const uint32_t index = data_indices[i];
    // Indices must rise strictly, which also rules out duplicates; a repeated index would make the
    // count of missing payloads wrong.
    if (index >= static_cast<uint32_t>(k_) || (i > 0 && index <= data_indices[i - 1])) {
      return false;
    }
    present[index] = true;
  }
  const int missing_count = k_ - n_data;
  if (missing_count == 0) return true;
  if (parity == nullptr || parity_indices == nullptr) return false;

  bool parity_taken[kMaxParityCount] = {};
  // Takes just as many parity payloads as there are losses, from the front of the list; later ones
  // are neither checked nor used. A repeated row would make the system singular.
  for (int i = 0; i < missing_count; ++i) {
    const uint32_t f = parity_indices[i];
    if (f >= static_cast<uint32_t>(m_) || parity_taken[f] || parity[f] == nullptr) return false;
    parity_taken[f] = true;
  }
  for (int c = 0; c < k_; ++c) {
    // Lost payloads need a buffer too, since the result is written there.
    if (data[c] == nullptr) return false;
  }

  uint32_t missing[kMaxDataCount];
  int n = 0;
  for (int c = 0; c < k_; ++c) {
    if (!present[c]) missing[n++] = static_cast<uint32_t>(c);
  }

  // Only the lost payloads are unknowns: the parity rows restricted to the
  // lost columns form the system to invert; the arrived data payloads move
  // to the known side.
  const int e = missing_count;
  // With k = 3, payload 1 lost and an all-ones parity row, the system is the single entry 1. Its
  // inverse is 1 and the combined weights are 1, 0, 1, so the lost payload is the parity XOR
  // payloads 0 and 2.
  uint8_t* a = decode_.get();
  for (int i = 0; i < e; ++i) {
    const uint8_t* row = current_->generator.get() + parity_indices[i] * k_;
    for (int j = 0; j < e; ++j) a[i * e + j] = row[missing[j]];
  }
  uint8_t* inv = inverse_.get();
  if (!Invert(a, inv, e)) return false;

  // combined[j][c] = Σ_i inv[j][i] × G[f_i][c]: the weight of arrived data
  // payload c in lost payload j.
  uint8_t* combined = combined_.get();
  for (int j = 0; j < e; ++j) {
    // Rows here are kMaxDataCount apart and indexed by payload number, while `inv` is packed with
    // e entries per row.
    uint8_t* out = combined + j * kMaxDataCount;
    std::memset(out, 0, kMaxDataCount);
    for (int i = 0; i < e; ++i) {
      const uint8_t w = inv[j * e + i];
      if (w == 0) continue;
      const uint8_t* row = current_->generator.get() + parity_indices[i] * k_;
      for (int c = 0; c < k_; ++c) {
        if (present[c]) out[c] ^= Mul(w, row[c]);
      }
    }
  }

  // Each lost payload is one product row over k sources: the parity payloads
  // used, then the arrived data payloads.
  const uint8_t* sources[kMaxDataCount];
  uint8_t* outputs[kMaxDataCount];
  // This order must match the tables built below: e parity payloads, then the arrived data by
  // rising index, together exactly k sources.
  for (int i = 0; i < e; ++i) sources[i] = parity[parity_indices[i]];
  for (int c = 0, at = e; c < k_; ++c) {
    if (present[c]) sources[at++] = data[c];
  }
  const FecKernel* kernel = ActiveFecKernel().load();
  const size_t per = kernel->table_bytes;
  // Grown to the largest loss seen, not the largest possible (1.28 MB).
  const size_t table_bytes = static_cast<size_t>(e) * k_ * per;
  if (decode_tables_.size() < table_bytes) decode_tables_.resize(table_bytes);
  uint8_t* tables = decode_tables_.data();
  for (int j = 0; j < e; ++j) {
    outputs[j] = data[missing[j]];
    uint8_t* t = tables + static_cast<size_t>(j) * k_ * per;
    // The weights of the parity payloads are row j of the inverse itself; t then runs on into the
    // weights of the arrived data.
    for (int i = 0; i < e; ++i, t += per) ProductTable(inv[j * e + i], t, per);
    const uint8_t* weights = combined + j * kMaxDataCount;
    for (int c = 0; c < k_; ++c) {
      if (!present[c]) continue;
      ProductTable(weights[c], t, per);
      t += per;
    }
  }
  // Sources and outputs are separate buffers here, as the kernels require: outputs are lost
  // payloads, and those are left out of the sources.
  if (length > 0) kernel->rows(length, k_, e, tables, sources, outputs);
  return true;
}

}  // namespace zomirel
