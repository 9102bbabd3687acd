// General filter for 16-bit PCM blocks, mono or interleaved stereo: FIR,
// direct-form IIR, a cascade of second-order sections or a moving average,
// with the running histories of both channels. Owned by value; synchronous
// and allocation-free.
//
// Use: write `channels`, IirFilter_Configure, IirFilter_Reset, then blocks.
// FIR and direct form realign their histories by the current block length,
// so they need the same block length on every call.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kIirFilterHistory = 2156;
constexpr int32_t kIirFilterCoefficients = 1250;
// Sections whose states IirFilter_Reset clears (3 slots each).
constexpr int32_t kIirFilterMaxSections = 250;
// Samples per channel one call can take in section mode and in stereo.
constexpr int32_t kIirFilterMaxBlock = 1056;

constexpr int32_t kIirFilterModeFir = -1;
constexpr int32_t kIirFilterModeDirect = 0;
constexpr int32_t kIirFilterModeSections = 1;
constexpr int32_t kIirFilterModeMovingAverage = 2;

// Results of the operations that check their arguments.
constexpr int32_t kIirFilterBadLength = -5;
constexpr int32_t kIirFilterUnsupported = -1;
constexpr int32_t kIirFilterNullTable = -3;

struct IirFilter {
  int16_t xHist[kIirFilterHistory];  // last nb-1 inputs then the block; the moving-average ring
  int32_t maIndex;
  int32_t maSum;
  float yHist[kIirFilterHistory];  // last na-1 outputs then the block
  float sosX[kIirFilterCoefficients];
  float sosY[kIirFilterCoefficients];
  int16_t xHistR[kIirFilterHistory];
  float yHistR[kIirFilterHistory];
  float sosXR[kIirFilterCoefficients];
  float sosYR[kIirFilterCoefficients];
  float b[kIirFilterCoefficients];
  float a[kIirFilterCoefficients];
  int32_t nb;  // order + 1; also the moving-average length
  int32_t na;
  int32_t order;
  int32_t sections;  // (order + 1) / 2
  int32_t sectionOrder;
  int32_t channels;  // 1 mono, 2 interleaved stereo; written by the user
  int32_t mode;      // -1 FIR, 0 direct form, 1 sections, 2 moving average
};

// Zeroes both channels' histories, the moving-average ring state and the
// section states; coefficients and configuration stay.
void IirFilter_Reset(IirFilter* f);
// Modes <= 0 copy order + 1 coefficients of each table; modes >= 1 unpack
// section tables (six floats per section, then a final gain). 0, or
// kIirFilterBadLength (nothing changed) for an order the arrays cannot
// hold: above 1249 in the direct modes, more than 250 sections or fewer
// than one in section mode, a moving average outside 1..2156;
// kIirFilterNullTable when section mode lacks a table (the moving average
// may pass none).
int32_t IirFilter_Configure(IirFilter* f, const float* numerator, const float* denominator, int32_t order,
                            int32_t mode);
// Filters one block of `samples` values (over both channels); out may be in.
// 0; kIirFilterBadLength (nothing written) when the block exceeds what the
// histories or work buffers hold; kIirFilterUnsupported (nothing written)
// for a mode or channel count outside the lists, or a stereo moving average.
int32_t IirFilter_Process(IirFilter* f, const int16_t* in, int32_t samples, int16_t* out);
// Copies nb, na and their coefficients.
void IirFilter_CopyCoefficients(IirFilter* dst, const IirFilter* src);

// Section k of the tables gives b[3k+j] = g_k c_j and a[3k+j] = g'_k c'_j;
// the last section is then scaled by the tables' final gains.
void Filter_UnpackSosTable(float* b, float* a, const float* numerator, const float* denominator, int32_t sections);
// Direct-form IIR of one channel: the histories hold the last nb-1 inputs
// and na-1 outputs (outputs below 1e-6 flushed to 0) ahead of the block.
void Filter_DirectFormInt16(int16_t* out, const int16_t* in, int32_t n, float* yHist, int16_t* xHist,
                            const float* b, int16_t nb, const float* a, int16_t na);
// Cascade of sections of order 2 (3 values each) or 4 (5 values each), in
// place on float samples.
void Filter_SosCascade(const float* b, const float* a, int32_t sectionOrder, int32_t sections, float* signal,
                       int32_t n, float* xState, float* yState);

}  // namespace zomirel
