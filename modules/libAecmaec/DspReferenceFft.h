// Reference transforms kept beside the real FFT: a complex DFT on
// interleaved floats, a direct DFT, a radix-2 complex FFT in double, the
// real-valued FFT in the split layout of Sorensen et al. with its inverse, a
// Hilbert transform built on them, and helpers for that layout. Nothing in
// the signal path uses them; they serve checks and experiments.
#pragma once

#include <cstdint>
#include <vector>

namespace zomirel {

// Complex transform of n/2 values held as n interleaved floats; isgn >= 0
// uses e^(+i), isgn < 0 e^(-i); unscaled. ip[0] holds the length the
// twiddles in w were built for (0 at first; rebuilt when n grows); w needs
// n/2 floats.
void Dsp_ComplexDft(int32_t n, int32_t isgn, float* a, int32_t* ip, float* w);

// out_k = sum_j in_j e^(-i sign 2 pi j k / n); sign -1 also scales by 1/n.
void Dsp_NaiveDft(int32_t n, int32_t sign, const double* in_re, const double* in_im, double* out_re,
                  double* out_im);

// In-place radix-2 FFT (n a power of two, 2..32768); sign +1 forward
// (e^-i), -1 inverse with 1/n.
void Dsp_ComplexFftDouble(double* re, double* im, int32_t n, int32_t sign);

// Real FFT in place (n a power of two, 2..2^19): x[k] = Re X_k for
// 0 <= k <= n/2 and x[n-k] = Im X_k for 0 < k < n/2 (e^-i sign).
void Dsp_SorensenRealFft(float* x, int32_t n);
// Its inverse, result divided by n.
void Dsp_SorensenRealIfft(float* x, int32_t n);
// Multiplies the spectrum by -i (DC and Nyquist cleared) between the two.
void Dsp_HilbertTransform(float* x, int32_t n);

// The same two transforms with their cosines and sines computed once, per
// stage, into a state: the results equal the computed forms bit for bit.
struct SorensenTables {
  int32_t log2n = 0;                      // 0 until initialised
  std::vector<std::vector<float>> cosine;  // per stage of block size 2^(s+2)
  std::vector<std::vector<float>> sine;
};
// 0, or -1 (state cleared) for a null state or a length that is not a power
// of two in 2..2^19.
int32_t SorensenTables_InitForward(SorensenTables* tables, int32_t n);
int32_t SorensenTables_InitInverse(SorensenTables* tables, int32_t n);
// Transform of the state's length; -1 for a null buffer or an uninitialised
// state, nothing written.
int32_t Dsp_SorensenRealFftTable(float* x, const SorensenTables* tables);
int32_t Dsp_SorensenRealIfftTable(float* x, const SorensenTables* tables);

void Dsp_UnpackSorensenSpectrum(float* re, float* im, const float* x, int32_t n);      // bins 0..n/2
void Dsp_UnpackSorensenSpectrumFull(float* re, float* im, const float* x, int32_t n);  // all n bins
void Dsp_PackSorensenSpectrum(float* x, const float* re, const float* im, int32_t n);
void Dsp_MultiplySorensenSpectrum(float* out, const float* a, const float* b, int32_t n);

}  // namespace zomirel
