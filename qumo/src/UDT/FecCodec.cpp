#include "qumo/src/UDT/FecCodec.h"

#include <immintrin.h>

#include <cstring>
#include <utility>

namespace zomirel {

namespace {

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

__attribute__((target("avx2"))) uint32_t MulAddAvx2(uint8_t* dst, const uint8_t* src,
                                                    const uint8_t* low, const uint8_t* high,
                                                    uint32_t length) {
  const __m256i low_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low)));
  const __m256i high_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  uint32_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m256i lo = _mm256_shuffle_epi8(low_table, _mm256_and_si256(s, mask));
    const __m256i hi =
        _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi64(s, 4), mask));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    d = _mm256_xor_si256(d, _mm256_xor_si256(lo, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
  }
  return i;
}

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


// The products of one coefficient g, as the vector paths look them up:
// bytes 0..15 hold g × n, bytes 16..31 hold g × (n << 4).
constexpr size_t kFecTableBytes = 32;

// dst[r] = Σ_c g[r][c] × src[c] over `length` bytes, for `rows` outputs and
// `sources` inputs, with the coefficients given as their product tables
// (row-major, kFecTableBytes each). Every output byte is written, so a chunk
// computed twice comes out the same: the vector paths end on a last chunk
// that overlaps the one before instead of a scalar tail.
using FecProductRowsFn = void (*)(uint32_t length, int sources, int rows, const uint8_t* tables,
                                  const uint8_t* const* src, uint8_t* const* dst);

void FecProductRowsScalar(uint32_t length, int sources, int rows, const uint8_t* tables,
                          const uint8_t* const* src, uint8_t* const* dst) {
  for (int r = 0; r < rows; ++r) {
    uint8_t* out = dst[r];
    std::memset(out, 0, length);
    for (int c = 0; c < sources; ++c) {
      const uint8_t* t = tables + (static_cast<size_t>(r) * sources + c) * kFecTableBytes;
      const uint8_t* in = src[c];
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
  const size_t row_bytes = static_cast<size_t>(sources) * kFecTableBytes;
  for (int c = 0; c < sources; ++c) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[c] + at));
    const __m128i lo = _mm_and_si128(s, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
    const uint8_t* t = tables + c * kFecTableBytes;
    for (int n = 0; n < N; ++n, t += row_bytes) {
      const __m128i tl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
      const __m128i th = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16));
      sum[n] = _mm_xor_si128(sum[n],
                             _mm_xor_si128(_mm_shuffle_epi8(tl, lo), _mm_shuffle_epi8(th, hi)));
    }
  }
  for (int n = 0; n < N; ++n) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[n] + at), sum[n]);
}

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

template <int N>
__attribute__((target("avx512f,avx512bw"))) void FecProductChunkAvx512(
    uint32_t at, int sources, const uint8_t* tables, const uint8_t* const* src,
    uint8_t* const* dst) {
  // The zero-masked forms: GCC warns about the undefined filler of the plain
  // shift and broadcast.
  constexpr __mmask8 kAllQwords = 0xFF;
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

// Walks `rows` in groups of four over chunks of `Width` bytes; lengths below
// one chunk go to `narrower`.
template <uint32_t Width, void (*Chunk4)(uint32_t, int, const uint8_t*, const uint8_t* const*,
                                         uint8_t* const*),
          void (*Chunk3)(uint32_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*),
          void (*Chunk2)(uint32_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*),
          void (*Chunk1)(uint32_t, int, const uint8_t*, const uint8_t* const*, uint8_t* const*),
          FecProductRowsFn narrower>
void FecProductRowsVector(uint32_t length, int sources, int rows, const uint8_t* tables,
                          const uint8_t* const* src, uint8_t* const* dst) {
  if (length < Width) {
    narrower(length, sources, rows, tables, src, dst);
    return;
  }
  const size_t row_bytes = static_cast<size_t>(sources) * kFecTableBytes;
  for (int r = 0; r < rows; r += 4) {
    const int group = rows - r < 4 ? rows - r : 4;
    const uint8_t* t = tables + r * row_bytes;
    uint8_t* const* out = dst + r;
    for (uint32_t at = 0;; at += Width) {
      if (at + Width > length) at = length - Width;
      switch (group) {
        case 4: Chunk4(at, sources, t, src, out); break;
        case 3: Chunk3(at, sources, t, src, out); break;
        case 2: Chunk2(at, sources, t, src, out); break;
        default: Chunk1(at, sources, t, src, out); break;
      }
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

// Chosen once, by what the CPU offers.
FecProductRowsFn FecProductRows() {
  static const bool has_avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  static const FecProductRowsFn chosen = has_avx512   ? kFecProductRowsAvx512
                                         : HasAvx2()  ? kFecProductRowsAvx2
                                         : HasSsse3() ? kFecProductRowsSsse3
                                                      : &FecProductRowsScalar;
  return chosen;
}

}  // namespace

FecCodec::FecCodec() = default;
FecCodec::~FecCodec() = default;

void FecCodec::BuildTables() {
  uint32_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp_[i] = static_cast<uint8_t>(x);
    exp_[i + 255] = static_cast<uint8_t>(x);
    log_[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= kPolynomial;
  }
  product_ = std::make_unique<uint8_t[]>(256 * 256);
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      product_[a * 256 + b] = (a == 0 || b == 0) ? 0 : exp_[(log_[a] + log_[b]) % 255];
    }
  }
  decode_ = std::make_unique<uint8_t[]>(kMaxDataCount * kMaxDataCount);
  inverse_ = std::make_unique<uint8_t[]>(kMaxDataCount * kMaxDataCount);
  combined_ = std::make_unique<uint8_t[]>(kMaxDataCount * kMaxDataCount);
  initialized_ = true;
}

uint8_t FecCodec::Inverse(uint8_t a) const {
  if (a == 0) return 0;
  return exp_[255 - log_[a]];
}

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
    if (chosen == nullptr || set.last_use < chosen->last_use) chosen = &set;
  }
  if (chosen->mode != mode_ || chosen->k != k || chosen->m != m || !chosen->generator) {
    chosen->mode = mode_;
    chosen->k = k;
    chosen->m = m;
    chosen->generator = std::make_unique<uint8_t[]>(static_cast<size_t>(m) * k);
    chosen->tables = std::make_unique<uint8_t[]>(static_cast<size_t>(m) * k * kFecTableBytes);
    BuildGenerator(*chosen);
    for (int i = 0; i < m * k; ++i) {
      ProductTable(chosen->generator[i], chosen->tables.get() + i * kFecTableBytes);
    }
  }
  chosen->last_use = ++use_clock_;
  current_ = chosen;
  return true;
}

void FecCodec::BuildGenerator(CoefficientSet& set) const {
  uint8_t* generator = set.generator.get();
  for (int r = 0; r < set.m; ++r) {
    uint8_t* row = generator + r * set.k;
    for (int c = 0; c < set.k; ++c) {
      if (set.mode == kCauchy) {
        const uint8_t x = static_cast<uint8_t>((set.m + c) ^ r);
        row[c] = Inverse(x);
      } else if (r == 0) {
        row[c] = 1;
      } else {
        row[c] = Mul(generator[(r - 1) * set.k + c], static_cast<uint8_t>(c + 1));
      }
    }
  }
}

void FecCodec::ProductTable(uint8_t c, uint8_t* out) const {
  const uint8_t* row = product_.get() + c * 256;
  for (int n = 0; n < 16; ++n) {
    out[n] = row[n];
    out[16 + n] = row[n << 4];
  }
}

const uint8_t* FecCodec::GeneratorRow(int r) const {
  if (current_ == nullptr || r < 0 || r >= m_) return nullptr;
  return current_->generator.get() + r * k_;
}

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
    i = HasAvx2() ? MulAddAvx2(dst, src, low, high, length) : 0;
    i += MulAddSsse3(dst + i, src + i, low, high, length - i);
  }
  for (; i + 16 <= length; i += 16) {
    for (int n = 0; n < 16; ++n) dst[i + n] ^= row[src[i + n]];
  }
  for (; i < length; ++i) dst[i] ^= row[src[i]];
}

bool FecCodec::Encode(uint32_t length, const uint8_t* const* data, uint8_t* const* parity) {
  if (data == nullptr || parity == nullptr || current_ == nullptr) return false;
  for (int c = 0; c < k_; ++c) {
    if (data[c] == nullptr) return false;
  }
  for (int r = 0; r < m_; ++r) {
    if (parity[r] == nullptr) return false;
  }
  if (length > kMaxLength) {
    for (int r = 0; r < m_; ++r) std::memset(parity[r], 0, length);
    return false;
  }
  if (length > 0) FecProductRows()(length, k_, m_, current_->tables.get(), data, parity);
  return true;
}

bool FecCodec::Invert(uint8_t* a, uint8_t* inverse, int n) const {
  std::memset(inverse, 0, static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i) inverse[i * n + i] = 1;
  for (int p = 0; p < n; ++p) {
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

bool FecCodec::RecoveryFEC(int n_data, const uint32_t* data_indices, int n_parity,
                           const uint32_t* parity_indices, uint32_t length, uint8_t* const* data,
                           const uint8_t* const* parity) {
  if (current_ == nullptr || data == nullptr || n_data < 0 || n_parity < 0) return false;
  if (n_data > k_ || n_data + n_parity < k_) return false;
  if (length > kMaxLength) return false;
  if (n_data > 0 && data_indices == nullptr) return false;

  bool present[kMaxDataCount] = {};
  for (int i = 0; i < n_data; ++i) {
    const uint32_t index = data_indices[i];
    if (index >= static_cast<uint32_t>(k_) || (i > 0 && index <= data_indices[i - 1])) {
      return false;
    }
    present[index] = true;
  }
  const int missing_count = k_ - n_data;
  if (missing_count == 0) return true;
  if (parity == nullptr || parity_indices == nullptr) return false;

  bool parity_taken[kMaxParityCount] = {};
  for (int i = 0; i < missing_count; ++i) {
    const uint32_t f = parity_indices[i];
    if (f >= static_cast<uint32_t>(m_) || parity_taken[f] || parity[f] == nullptr) return false;
    parity_taken[f] = true;
  }
  for (int c = 0; c < k_; ++c) {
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
  for (int i = 0; i < e; ++i) sources[i] = parity[parity_indices[i]];
  for (int c = 0, at = e; c < k_; ++c) {
    if (present[c]) sources[at++] = data[c];
  }
  // Grown to the largest loss seen, not the largest possible (1.28 MB).
  const size_t table_bytes = static_cast<size_t>(e) * k_ * kFecTableBytes;
  if (decode_tables_.size() < table_bytes) decode_tables_.resize(table_bytes);
  uint8_t* tables = decode_tables_.data();
  for (int j = 0; j < e; ++j) {
    outputs[j] = data[missing[j]];
    uint8_t* t = tables + static_cast<size_t>(j) * k_ * kFecTableBytes;
    for (int i = 0; i < e; ++i, t += kFecTableBytes) ProductTable(inv[j * e + i], t);
    const uint8_t* weights = combined + j * kMaxDataCount;
    for (int c = 0; c < k_; ++c) {
      if (!present[c]) continue;
      ProductTable(weights[c], t);
      t += kFecTableBytes;
    }
  }
  if (length > 0) FecProductRows()(length, k_, e, tables, sources, outputs);
  return true;
}

}  // namespace zomirel
