// Mixed-radix complex transform of the neural denoiser (radices 2, 3, 4, 5),
// for sizes such as 320 that are not powers of two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zomirel {

struct RnnComplex {
  float r;
  float i;
};

struct RnnFftState {
  int32_t nfft;
  float scale;            // 1/nfft, applied by the forward transform
  int32_t shift;          // -1: owns its twiddles; else log2 of the shared table's size over nfft
  int16_t factors[16];    // (radix, remaining length) pairs from the input side
  int16_t* bitrev;        // nfft entries, owned
  RnnComplex* twiddles;   // owned when shift < 0
  bool owns_memory;       // false when built in caller memory
};

// Builds a state for nfft points. Without `lenmem` the state is allocated;
// with it, the caller's `mem` is used when *lenmem is large enough, and the
// needed size is written back. With `base`, its twiddles are shared (nfft
// must divide the base size by a power of two). Returns null on any failure,
// with nothing left allocated.
RnnFftState* RnnFft_Alloc(int32_t nfft, void* mem, size_t* lenmem, const RnnFftState* base);
void RnnFft_Free(RnnFftState* st);

// X[k] = (1/N) sum x[n] e^(-2 pi i k n / N). `in` and `out` must differ.
void RnnFft_Forward(const RnnFftState* st, const RnnComplex* in, RnnComplex* out);
// x[n] = sum X[k] e^(+2 pi i k n / N), unscaled.
void RnnFft_Inverse(const RnnFftState* st, const RnnComplex* in, RnnComplex* out);

}  // namespace zomirel
