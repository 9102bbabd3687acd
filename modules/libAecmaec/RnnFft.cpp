/*
 * Computes complex DFTs whose lengths factor into radices up to 5. RnnFft_Alloc splits the length
 * into stages and prepares a table of roots of unity and an input permutation. Both transforms
 * scatter the input through that permutation, then run the stages in place on the output, from the
 * last factor pair back to the first. The inverse reuses the forward stages by conjugating before
 * and after.
 */
#include "modules/libAecmaec/RnnFft.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace zomirel {
namespace {

constexpr int kMaxStages = 8;

// Radix list: 4s first, then 2, 3, 5, ...; a radix above 5 is refused. A
// late 2 is swapped with the leading 4 so the radix-2 stage runs second.
bool Factor(int32_t n, int16_t* facbuf) {
  const int32_t total = n;
  int32_t p = 4;
  int stages = 0;
  do {
    while (n % p) {
      switch (p) {
        case 4: p = 2; break;
        case 2: p = 3; break;
        default: p += 2; break;
      }
      // Once p * p exceeds n, the rest has no smaller divisor and becomes the last radix itself.
      // For 320 the 4s leave 5; p goes to 2, then 3, and 9 > 5 makes it 5.
      if (p > 32000 || static_cast<int64_t>(p) * p > n) p = n;
    }
    n /= p;
    if (p > 5 || stages >= kMaxStages) return false;
    facbuf[2 * stages] = static_cast<int16_t>(p);
    if (p == 2 && stages > 1) {
      facbuf[2 * stages] = 4;
      facbuf[2] = 2;
    }
    ++stages;
  } while (n > 1);
  // Reversal puts the 4s last: 4, 4, 4, 5 becomes 5, 4, 4, 4, and the lengths below come out as
  // 64, 16, 4, 1.
  for (int i = 0; i < stages / 2; ++i) {
    int16_t t = facbuf[2 * i];
    facbuf[2 * i] = facbuf[2 * (stages - i - 1)];
    facbuf[2 * (stages - i - 1)] = t;
  }
  n = total;
  for (int i = 0; i < stages; ++i) {
    n /= facbuf[2 * i];
    facbuf[2 * i + 1] = static_cast<int16_t>(n);
  }
  return true;
}

// Sets f[i] to the output slot of input i. Each level deals its inputs by index modulo p into p
// blocks of m slots; m == 1 ends the recursion. Eight points, factored 2 then 4, give 0, 4, 1, 5,
// 2, 6, 3, 7.
void BitrevTable(int fout, int16_t* f, size_t fstride, const int16_t* factors) {
  const int p = *factors++;
  const int m = *factors++;
  if (m == 1) {
    for (int j = 0; j < p; ++j) {
      *f = static_cast<int16_t>(fout + j);
      f += fstride;
    }
  } else {
    for (int j = 0; j < p; ++j) {
      BitrevTable(fout, f, fstride * p, factors);
      f += fstride;
      fout += m;
    }
  }
}

inline RnnComplex Mul(RnnComplex a, RnnComplex b) {
  return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
}

void Bfly4(RnnComplex* fout, size_t twstride, const RnnComplex* tw, int m, int n, int mm) {
  for (int i = 0; i < n; ++i) {
    RnnComplex* f = fout + i * mm;
    for (int j = 0; j < m; ++j) {
      RnnComplex s0 = Mul(f[m], tw[j * twstride]);
      RnnComplex s1 = Mul(f[2 * m], tw[2 * j * twstride]);
      RnnComplex s2 = Mul(f[3 * m], tw[3 * j * twstride]);
      RnnComplex s5 = {f[0].r - s1.r, f[0].i - s1.i};
      f[0].r += s1.r;
      f[0].i += s1.i;
      RnnComplex s3 = {s0.r + s2.r, s0.i + s2.i};
      RnnComplex s4 = {s0.r - s2.r, s0.i - s2.i};
      f[2 * m].r = f[0].r - s3.r;
      f[2 * m].i = f[0].i - s3.i;
      f[0].r += s3.r;
      f[0].i += s3.i;
      // Outputs 1 and 3 differ by s4 times -i or +i, which is just a swap of its parts with one
      // sign flipped.
      f[m].r = s5.r + s4.i;
      f[m].i = s5.i - s4.r;
      f[3 * m].r = s5.r - s4.i;
      f[3 * m].i = s5.i + s4.r;
      ++f;
    }
  }
}

// Radix 2, 3 and 5: a direct p-point DFT per butterfly, its roots of unity
// taken from the same twiddle table.
void BflyGeneric(RnnComplex* fout, size_t twstride, const RnnComplex* tw, int twsize, int p, int m, int n,
                 int mm) {
  RnnComplex scratch[5];
  for (int i = 0; i < n; ++i) {
    RnnComplex* f = fout + i * mm;
    for (int u = 0; u < m; ++u) {
      // The results overwrite the inputs, so these are copied first; Factor's limit of 5 keeps p
      // within scratch.
      for (int q = 0; q < p; ++q) scratch[q] = f[u + q * m];
      for (int k = 0; k < p; ++k) {
        const size_t step = twstride * static_cast<size_t>(u + k * m);
        size_t idx = 0;
        RnnComplex acc = scratch[0];
        for (int q = 1; q < p; ++q) {
          // The exponent q * (u + k * m) can pass the table's end. With 12 points, m = 4, u = 1, k
          // = 2, the step is 9 and q = 2 gives 18, which wraps to 6.
          idx = (idx + step) % static_cast<size_t>(twsize);
          RnnComplex t = Mul(scratch[q], tw[idx]);
          acc.r += t.r;
          acc.i += t.i;
        }
        f[u + k * m] = acc;
      }
    }
  }
}

void Butterflies(const RnnFftState* st, RnnComplex* fout) {
  const int shift = st->shift > 0 ? st->shift : 0;
  const int twsize = st->nfft << shift;
  int fstride[kMaxStages + 1];
  fstride[0] = 1;
  int stages = 0;
  int m;
  do {
    const int p = st->factors[2 * stages];
    m = st->factors[2 * stages + 1];
    fstride[stages + 1] = fstride[stages] * p;
    ++stages;
  } while (m != 1);
  m = st->factors[2 * stages - 1];
  // For 320 the strides are 1, 5, 20, 80: the first pass runs 80 radix-4 groups with m = 1, spaced
  // 4 apart, and the last a single radix-5 group with m = 64.
  for (int i = stages - 1; i >= 0; --i) {
    const int m2 = i != 0 ? st->factors[2 * i - 1] : 1;
    const int p = st->factors[2 * i];
    // A shared table is 2^shift times finer than this length needs, so the stride widens by the
    // same factor.
    const size_t twstride = static_cast<size_t>(fstride[i]) << shift;
    if (p == 4)
      Bfly4(fout, twstride, st->twiddles, m, fstride[i], m2);
    else
      BflyGeneric(fout, twstride, st->twiddles, twsize, p, m, fstride[i], m2);
    m = m2;
  }
}

}  // namespace

RnnFftState* RnnFft_Alloc(int32_t nfft, void* mem, size_t* lenmem, const RnnFftState* base) {
  if (nfft <= 0) return nullptr;
  RnnFftState* st = nullptr;
  const size_t need = sizeof(RnnFftState);
  if (lenmem == nullptr) {
    st = static_cast<RnnFftState*>(std::calloc(1, need));
    if (st == nullptr) return nullptr;
    st->owns_memory = true;
  } else {
    if (mem != nullptr && *lenmem >= need) {
      st = static_cast<RnnFftState*>(mem);
      // Cleared pointers let the failure paths below call RnnFft_Free on a half-built state.
      std::memset(st, 0, need);
      st->owns_memory = false;
    }
    *lenmem = need;
    if (st == nullptr) return nullptr;
  }
  st->nfft = nfft;
  st->scale = 1.0f / static_cast<float>(nfft);
  if (base != nullptr) {
    // The borrowed table must outlive this state. A length of 320 on a base of 640 gives shift 1.
    st->twiddles = base->twiddles;
    st->shift = 0;
    while (st->shift < 32 && (static_cast<int64_t>(nfft) << st->shift) != base->nfft) ++st->shift;
    if (st->shift >= 32) {
      RnnFft_Free(st);
      return nullptr;
    }
  } else {
    st->twiddles = static_cast<RnnComplex*>(std::malloc(sizeof(RnnComplex) * nfft));
    st->shift = -1;
    if (st->twiddles == nullptr) {
      RnnFft_Free(st);
      return nullptr;
    }
    const float step = static_cast<float>(-2.0 * M_PI / nfft);
    for (int k = 0; k < nfft; ++k) {
      const float phase = step * static_cast<float>(k);
      st->twiddles[k] = {std::cos(phase), std::sin(phase)};
    }
  }
  if (!Factor(nfft, st->factors)) {
    RnnFft_Free(st);
    return nullptr;
  }
  st->bitrev = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * nfft));
  if (st->bitrev == nullptr) {
    RnnFft_Free(st);
    return nullptr;
  }
  BitrevTable(0, st->bitrev, 1, st->factors);
  return st;
}

// Needed for states in caller memory too, since bitrev and an unshared table are still on the
// heap.
void RnnFft_Free(RnnFftState* st) {
  if (st == nullptr) return;
  std::free(st->bitrev);
  if (st->shift < 0) std::free(st->twiddles);
  if (st->owns_memory) std::free(st);
}

void RnnFft_Forward(const RnnFftState* st, const RnnComplex* in, RnnComplex* out) {
  const float scale = st->scale;
  for (int i = 0; i < st->nfft; ++i) out[st->bitrev[i]] = {in[i].r * scale, in[i].i * scale};
  Butterflies(st, out);
}

void RnnFft_Inverse(const RnnFftState* st, const RnnComplex* in, RnnComplex* out) {
  // Conjugating input and output turns the forward exponent into the inverse one; the 1/N was
  // already applied by the forward transform.
  for (int i = 0; i < st->nfft; ++i) out[st->bitrev[i]] = {in[i].r, -in[i].i};
  Butterflies(st, out);
  for (int i = 0; i < st->nfft; ++i) out[i].i = -out[i].i;
}

}  // namespace zomirel
