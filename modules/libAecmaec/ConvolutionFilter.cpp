/*
 * Filters 16-bit blocks in the way chosen by mode: overlap-save FIR through an FFT (-7, -5, -4,
 * -2), FIR in the time domain (-6, -3, -1), recursive filters (0, 1) or a moving average (2).
 * ConvolutionFilter_Process checks the block and the channel count and hands over to the routine
 * for the mode, which keeps its past samples in the struct between calls. The FFT modes need
 * ConvolutionFilter_Configure first, and again after new taps or a reset, because it builds the
 * spectra and the rings. When taps are replaced, some modes fade from the old filter to the new
 * one.
 */
#include "modules/libAecmaec/ConvolutionFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/ChannelConvert.h"
#include "modules/libAecmaec/IirFilter.h"

namespace zomirel {

namespace {

// Clamps before the cast, since converting an out-of-range float to an integer is undefined. The
// cast truncates toward zero: 1.9 becomes 1 and -1.9 becomes -1.
int16_t Sat16(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::min(v, 32767.0f));
}

bool IsFftMode(int32_t mode) { return mode == -7 || mode == -5 || mode == -4 || mode == -2; }

// Pair input whose two channels are filtered apart.
bool PairInput(const ConvolutionFilter* f) { return f->mode == -7 || (f->mode == -2 && f->channels == 2); }

int32_t Refuse(const char* why, int32_t value) {
  Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "ConvolutionFilter: %s (%d)", why, value);
  return kConvBadArgument;
}

// The two-point transform is done here; the library's real FFT starts at 4.
void Forward(ConvolutionFilter* f, float* buf) {
  if (f->fftSize >= 4) {
    RealFft_Forward(&f->fft, buf, static_cast<int16_t>(f->fftSize));
    return;
  }
  // A size of 2 occurs for a single tap. Both bins of a two-point transform are real, so Multiply
  // can treat them as two plain products, and the factor 0.5 in Inverse makes the round trip
  // exact: ((x0 + x1) + (x0 - x1)) * 0.5 = x0.
  const float x0 = buf[0], x1 = buf[1];
  buf[0] = x0 + x1;
  buf[1] = x0 - x1;
}

void Inverse(ConvolutionFilter* f, float* buf) {
  if (f->fftSize >= 4) {
    RealFft_Inverse(&f->fft, buf, static_cast<int16_t>(f->fftSize));
    return;
  }
  const float p0 = buf[0], p1 = buf[1];
  buf[0] = (p0 + p1) * 0.5f;
  buf[1] = (p0 - p1) * 0.5f;
}

void Multiply(const ConvolutionFilter* f, float* out, const float* spectrum, const float* frame) {
  if (f->fftSize >= 4) {
    Dsp_MultiplyPackedSpectrum(out, spectrum, frame, f->fftSize);
    return;
  }
  out[0] = spectrum[0] * frame[0];
  out[1] = spectrum[1] * frame[1];
}

void TransformTaps(ConvolutionFilter* f, const float* h, int32_t count, int32_t L, float* spectrum) {
  const int32_t n = f->fftSize;
  // The zeros behind the taps are what lets the circular convolution equal the linear one from
  // output L - 1 on; the shorter of the two filters is padded up to L in the same way.
  std::fill(spectrum, spectrum + n, 0.0f);
  std::copy(h, h + std::min(count, L), spectrum);
  Forward(f, spectrum);
}

// FIR over one channel: hist holds the last taps - 1 inputs ahead of the block.
void FirChannel(const float* h, int32_t taps, int16_t* hist, const int16_t* in, int32_t n, int16_t* out) {
  if (taps < 1) {
    std::fill(out, out + n, int16_t{0});
    return;
  }
  // The block is placed right behind the taps - 1 older inputs, so x[-k] reaches back across the
  // block border without a special case. hist must have room for taps - 1 + n samples, which
  // ProcessTime checks beforehand.
  const int32_t keep = taps - 1;
  std::memcpy(hist + keep, in, sizeof(int16_t) * n);
  for (int32_t i = 0; i < n; ++i) {
    float y = 0.0f;
    const int16_t* x = hist + keep + i;
    for (int32_t k = 0; k < taps; ++k) y += h[k] * static_cast<float>(x[-k]);
    out[i] = Sat16(y);
  }
  // Keeps the newest taps - 1 inputs for the next call: with 3 taps and 4 new samples, hist[4] and
  // hist[5] move to the front. The ranges overlap when the block is shorter than the history,
  // hence memmove.
  std::memmove(hist, hist + n, sizeof(int16_t) * keep);
}

void CrossfadeBlock(const int16_t* old, int16_t* now, int32_t n) {
  // A single sample has no ramp, and n - 1 would be a zero divisor; the new output then stands as
  // it is.
  if (n < 2) return;
  // The first sample is entirely the old output and the last entirely the new one: n = 5 gives the
  // new filter weights of 0, 0.25, 0.5, 0.75 and 1.
  const float w = 1.0f / static_cast<float>(n - 1);
  for (int32_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(old[i]) * (1.0f - static_cast<float>(i) * w) +
                    static_cast<float>(static_cast<int32_t>(now[i]) * i) * w;
    now[i] = static_cast<int16_t>(v);
  }
}

int32_t ProcessFft(ConvolutionFilter* f, const int16_t* input, int32_t samples, int16_t* output) {
  const int32_t N = f->fftSize;
  if (N < 2) return Refuse("not configured", f->mode);
  // Recovers the filter length that Configure used, so a tap count changed since then cannot
  // disagree with the spectra. With 100 taps N is 256 and a hop covers 157 frames, so L = 256 -
  // 157 + 1 = 100. Mode -4 has two channels but a one-channel ring, so its hop is not divided.
  const int32_t L = N - f->hop / (f->mode == -4 ? 1 : f->channels) + 1;
  const bool pair = PairInput(f);
  const bool monoOut = f->mode == -2 && f->channels == 1;
  if (f->mode == -4) {
    SampleRing16_WriteFirstChannel(&f->inRing, input, samples);
  } else {
    SampleRing16_Write(&f->inRing, input, samples);
  }
  const int32_t need = pair ? 2 * N : N;
  static thread_local int16_t raw[2 * kConvMaxFft];
  static thread_local int16_t produced[2 * kConvMaxFft];
  while (SampleRing16_Available(&f->inRing) >= need) {
    // Copies the frame without consuming it, because its tail is needed again as the overlap of
    // the next one. readPos names the place before the next unread sample, so the index advances
    // first.
    int32_t at = f->inRing.readPos;
    for (int32_t j = 0; j < need; ++j) {
      at = (at + 1) % kSampleBufferSize;
      raw[j] = f->inRing.samples[at];
    }
    if (pair) {
      for (int32_t j = 0; j < N; ++j) {
        f->frame1[j] = raw[2 * j];
        f->frame0[j] = raw[2 * j + 1];
      }
      Forward(f, f->frame1);
    } else {
      for (int32_t j = 0; j < N; ++j) f->frame0[j] = raw[j];
    }
    Forward(f, f->frame0);
    const float* second = pair ? f->frame1 : f->frame0;
    Multiply(f, f->out1, f->specA, f->frame0);
    Inverse(f, f->out1);
    if (!monoOut) {
      Multiply(f, f->out2, f->specB, second);
      Inverse(f, f->out2);
    }
    // Only the first transform after a change runs the old spectra as well; afterwards the flag is
    // cleared. Modes -7 and -4 do not fade, so new taps take effect there at once.
    if (f->crossfadePending == 1 && (f->mode == -5 || f->mode == -2)) {
      Multiply(f, f->out1Old, f->specAOld, f->frame0);
      Inverse(f, f->out1Old);
      if (!monoOut) {
        Multiply(f, f->out2Old, f->specBOld, second);
        Inverse(f, f->out2Old);
      }
      const float w = 1.0f / static_cast<float>(N - 1);
      for (int32_t i = 0; i < N; ++i) {
        const float t = static_cast<float>(i) * w;
        f->out1[i] = f->out1Old[i] * (1.0f - t) + f->out1[i] * t;
        if (!monoOut) f->out2[i] = f->out2Old[i] * (1.0f - t) + f->out2[i] * t;
      }
      f->crossfadePending = 0;
    }
    // Drops only the hop, so the last L - 1 frames stay in the ring as history for the next
    // transform.
    SampleRing16_Drop(&f->inRing, f->hop);
    int32_t count = 0;
    // Outputs before L - 1 are spoilt by the wrap-around of the circular convolution. For N = 256
    // and L = 100, the indices 99..255 give 157 frames, exactly one hop.
    for (int32_t k = L - 1; k < N; ++k) {
      produced[count++] = Sat16(f->out1[k]);
      if (!monoOut) produced[count++] = Sat16(f->out2[k]);
    }
    SampleRing16_Write(&f->outRing, produced, count);
  }
  // Mode -5 turns one input channel into two outputs, so its output buffer needs room for twice
  // the input count.
  const int32_t outCount = f->mode == -5 ? 2 * samples : samples;
  SampleRing16_ReadOrSilence(&f->outRing, output, outCount);
  return 0;
}

int32_t ProcessTime(ConvolutionFilter* f, const int16_t* input, int32_t samples, int16_t* output) {
  static thread_local int16_t left[kConvMaxBlock], right[kConvMaxBlock];
  static thread_local int16_t y1[kConvMaxBlock], y2[kConvMaxBlock], o1[kConvMaxBlock], o2[kConvMaxBlock];
  const int32_t n = f->channels == 2 ? samples / 2 : samples;
  // Mode -1 runs h1 on every channel, so the length of h2 does not count towards the history
  // there.
  const int32_t longest = std::max(f->tapCount1, f->mode == -1 ? 0 : f->tapCount2);
  if (n > kConvMaxBlock || longest - 1 + n > kConvHistory || f->tapCount1 > kConvTaps1 ||
      f->tapCount2 > kConvTaps1) {
    return Refuse("block or tap count beyond the histories", samples);
  }
  // If the old filter and this block would not fit the old histories, the fade is put off and the
  // flag stays set for a later, shorter block.
  const bool fade = f->crossfadePending == 1 && f->mode != -1 && f->prevTapCount - 1 + n <= kConvHistory;
  if (f->mode == -1) {
    if (f->channels == 1) {
      FirChannel(f->h1, f->tapCount1, f->xHist, input, n, output);
      return 0;
    }
    Stereo16_Convert(1, 2, samples, input, nullptr, left, right);
    FirChannel(f->h1, f->tapCount1, f->xHist, left, n, y1);
    FirChannel(f->h1, f->tapCount1, f->xHistR, right, n, y2);
    Stereo16_Convert(2, 1, n, y1, y2, output, nullptr);
    return 0;
  }
  // In mode -6 both filters read the same mono block, and the interleaved result holds 2 * samples
  // values; mode -3 gives each filter its own channel.
  const int16_t* in1 = input;
  const int16_t* in2 = input;
  if (f->mode == -3) {
    Stereo16_Convert(1, 2, samples, input, nullptr, left, right);
    in1 = left;
    in2 = right;
  }
  FirChannel(f->h1, f->tapCount1, f->xHist, in1, n, y1);
  FirChannel(f->h2, f->tapCount2, f->xHistR, in2, n, y2);
  if (fade) {
    // The old filter runs on its own copy of the input history, because FirChannel shifts the
    // history it is given and the new filter has already moved its own.
    FirChannel(f->h1Old, f->prevTapCount, f->xHistOld, in1, n, o1);
    FirChannel(f->h2Old, f->prevTapCount, f->xHistROld, in2, n, o2);
    CrossfadeBlock(o1, y1, n);
    CrossfadeBlock(o2, y2, n);
    f->crossfadePending = 0;
  }
  Stereo16_Convert(2, 1, n, y1, y2, output, nullptr);
  return 0;
}

int32_t ProcessIir(ConvolutionFilter* f, const int16_t* input, int32_t samples, int16_t* output) {
  static thread_local int16_t left[kConvMaxBlock], right[kConvMaxBlock], y1[kConvMaxBlock], y2[kConvMaxBlock];
  static thread_local float work[kConvMaxBlock];
  const int32_t n = f->channels == 2 ? samples / 2 : samples;
  if (n > kConvMaxBlock) return Refuse("block too long", samples);
  // Each limit covers an array: the coefficients themselves, and the histories that must hold the
  // earlier values plus the whole block.
  if (f->mode == 0 && (f->tapCount1 > kConvDenominator || f->na > kConvDenominator ||
                       f->na - 1 + n > kConvOutHistory || f->tapCount1 - 1 + n > kConvHistory)) {
    return Refuse("direct form beyond its arrays", f->tapCount1);
  }
  if (f->mode == 1 && (f->sections < 1 || f->sections > kConvMaxSections ||
                       (f->sectionOrder != 2 && f->sectionOrder != 4))) {
    return Refuse("sections beyond their arrays", f->sections);
  }
  // The histories are parameters so that each channel brings its own set; sharing one would mix
  // the channels. work is only scratch space and is refilled on every run.
  auto run = [&](const int16_t* in, int16_t* out, int16_t* xh, float* yh, float* sx, float* sy) {
    if (f->mode == 0) {
      Filter_DirectFormInt16(out, in, n, yh, xh, f->h1, static_cast<int16_t>(f->tapCount1), f->a,
                             static_cast<int16_t>(f->na));
      return;
    }
    for (int32_t i = 0; i < n; ++i) work[i] = in[i];
    Filter_SosCascade(f->h1, f->a, f->sectionOrder, f->sections, work, n, sx, sy);
    for (int32_t i = 0; i < n; ++i) out[i] = Sat16(work[i]);
  };
  if (f->channels == 1) {
    run(input, output, f->xHist, f->yHist, f->sosX, f->sosY);
    return 0;
  }
  Stereo16_Convert(1, 2, samples, input, nullptr, left, right);
  run(left, y1, f->xHist, f->yHist, f->sosX, f->sosY);
  run(right, y2, f->xHistR, f->yHistR, f->sosXR, f->sosYR);
  Stereo16_Convert(2, 1, n, y1, y2, output, nullptr);
  return 0;
}

int32_t ProcessAverage(ConvolutionFilter* f, const int16_t* input, int32_t samples, int16_t* output) {
  // The tap count serves as the window length, and the first len entries of xHist form a circular
  // buffer of the latest inputs. maSum has to equal their sum, so the state must be reset before
  // xHist passes from another mode to this one.
  const int32_t len = f->tapCount1;
  if (len < 1 || len > kConvHistory) return Refuse("moving-average length", len);
  const float inv = static_cast<float>(1.0 / len);
  for (int32_t i = 0; i < samples; ++i) {
    if (f->maIndex >= len) f->maIndex = 0;
    // Swaps the oldest input for the new one in the sum, which is an integer and so gathers no
    // rounding error. After a reset, a constant 100 with length 4 gives sums of 100, 200, 300, 400
    // and outputs of 25, 50, 75, 100.
    f->maSum += input[i] - f->xHist[f->maIndex];
    f->xHist[f->maIndex] = input[i];
    f->maIndex = (f->maIndex + 1) % len;
    output[i] = static_cast<int16_t>(static_cast<float>(f->maSum) * inv);
  }
  return 0;
}

}  // namespace

// Clears the signal state but leaves the taps, coefficients and spectra in place. Zeroing
// prevFftSize and prevTapCount keeps the next Configure or UpdateTaps from starting a fade out of
// a filter that belonged to the earlier signal.
void ConvolutionFilter_Reset(ConvolutionFilter* f) {
  std::memset(f->xHist, 0, sizeof(f->xHist));
  std::memset(f->xHistR, 0, sizeof(f->xHistR));
  std::memset(f->yHist, 0, sizeof(f->yHist));
  std::memset(f->yHistR, 0, sizeof(f->yHistR));
  std::memset(f->xHistOld, 0, sizeof(f->xHistOld));
  std::memset(f->xHistROld, 0, sizeof(f->xHistROld));
  std::fill(f->sosX, f->sosX + 750, 0.0f);
  std::fill(f->sosY, f->sosY + 750, 0.0f);
  std::fill(f->sosXR, f->sosXR + 750, 0.0f);
  std::fill(f->sosYR, f->sosYR + 750, 0.0f);
  f->maIndex = 0;
  f->maSum = 0;
  std::memset(f->inRing.samples, 0, sizeof(f->inRing.samples));
  std::memset(f->outRing.samples, 0, sizeof(f->outRing.samples));
  f->inRing.readPos = f->inRing.writePos = f->inRing.count = 0;
  f->outRing.readPos = f->outRing.writePos = f->outRing.count = 0;
  f->ringSizeMarker = kConvNoRing;
  f->prevFftSize = 0;
  f->prevTapCount = 0;
  f->crossfadePending = 0;
}

int32_t ConvolutionFilter_Configure(ConvolutionFilter* f) {
  // The other modes need no preparation; their limits are checked on each block instead.
  if (!IsFftMode(f->mode)) return 0;
  const bool twoChannels = f->mode == -7 || f->mode == -4 || (f->mode == -2 && f->channels == 2);
  const bool channelsFit = (f->mode == -5 && f->channels == 1) || ((f->mode == -7 || f->mode == -4) && f->channels == 2) ||
                           (f->mode == -2 && (f->channels == 1 || f->channels == 2));
  if (!channelsFit) return Refuse("channel count for the mode", f->channels);
  if (f->tapCount1 < 0 || f->tapCount1 > kConvTaps1 || f->tapCount2 < 0 || f->tapCount2 > kConvTaps1) {
    return Refuse("tap count", std::max(f->tapCount1, f->tapCount2));
  }
  const int32_t L = std::max(f->tapCount1, f->tapCount2);
  if (L < 1) return Refuse("no taps", L);
  // Finds the smallest power of two that is at least twice the filter length: 100 taps give 256,
  // and 8192 taps give 16384, the largest size allowed.
  int32_t N = 2;
  while (N < 2 * L && N <= kConvMaxFft) N *= 2;
  if (N > kConvMaxFft) return Refuse("taps need a transform above 16384 points", L);
  const int32_t frames = N - L + 1;
  const int32_t ringChannels = twoChannels && f->mode != -4 ? 2 : 1;
  f->hop = frames * ringChannels;
  const int32_t S = N * ringChannels;
  // The ring size depends on N and the channels, not on L, so going from 100 to 120 taps keeps N =
  // 256 and the queued samples. A new size starts over with a whole frame of zeros marked as
  // written; one sample more is cleared because reading starts one past readPos.
  if (S != f->ringSizeMarker) {
    std::memset(f->inRing.samples, 0, sizeof(int16_t) * (S + 1));
    f->inRing.readPos = f->inRing.writePos = 0;
    f->outRing.readPos = f->outRing.writePos = 0;
    f->inRing.writePos = S;
    f->ringSizeMarker = S;
  }
  f->fftSize = N;
  if (N >= 4) RealFft_Init(&f->fft, N);
  // Must come before TransformTaps overwrites the spectra. Spectra of another size cannot be
  // applied to the new frames, so a change of N goes without a fade.
  if (N == f->prevFftSize) {
    std::copy(f->specA, f->specA + N, f->specAOld);
    std::copy(f->specB, f->specB + N, f->specBOld);
    f->crossfadePending = 1;
  }
  f->prevFftSize = N;
  TransformTaps(f, f->h1, f->tapCount1, L, f->specA);
  TransformTaps(f, f->h2, f->tapCount2, L, f->specB);
  return 0;
}

// Saves the present taps and input histories as the old filter for ProcessTime to fade from. It
// must therefore run while h1 and h2 still hold the outgoing taps, whereas Configure reads the new
// ones. The first call after a reset only records the count, and a changed count is recorded
// without a fade.
void ConvolutionFilter_UpdateTaps(ConvolutionFilter* f) {
  const int32_t taps = f->tapCount1;
  if (taps == f->prevTapCount && taps > 0 && taps <= kConvTaps1 && taps + kConvMaxBlock <= kConvHistory) {
    std::copy(f->h1, f->h1 + taps, f->h1Old);
    std::copy(f->h2, f->h2 + taps, f->h2Old);
    std::copy(f->xHist, f->xHist + taps + kConvMaxBlock, f->xHistOld);
    std::copy(f->xHistR, f->xHistR + taps + kConvMaxBlock, f->xHistROld);
    f->crossfadePending = 1;
  }
  f->prevTapCount = taps;
}

int32_t ConvolutionFilter_Process(ConvolutionFilter* f, const int16_t* input, int32_t samples, int16_t* output) {
  if (input == nullptr || output == nullptr || samples < 0) return Refuse("bad block", samples);
  // samples counts both channels; an odd number would leave half a frame in the ring and exchange
  // the channels from then on.
  if (f->channels == 2 && (samples % 2) != 0) return Refuse("odd stereo block", samples);
  switch (f->mode) {
    case -7:
    case -4:
      if (f->channels != 2) return kConvBadArgument;
      return ProcessFft(f, input, samples, output);
    case -5:
      if (f->channels != 1) return kConvBadArgument;
      return ProcessFft(f, input, samples, output);
    case -2:
      if (f->channels != 1 && f->channels != 2) return kConvBadArgument;
      return ProcessFft(f, input, samples, output);
    case -6:
      if (f->channels != 1) return kConvBadArgument;
      return ProcessTime(f, input, samples, output);
    case -3:
      if (f->channels != 2) return kConvBadArgument;
      return ProcessTime(f, input, samples, output);
    case -1:
      if (f->channels != 1 && f->channels != 2) return kConvBadArgument;
      return ProcessTime(f, input, samples, output);
    case 0:
    case 1:
      if (f->channels != 1 && f->channels != 2) return kConvBadArgument;
      return ProcessIir(f, input, samples, output);
    case 2:
      if (f->channels != 1) return kConvBadArgument;
      return ProcessAverage(f, input, samples, output);
    default:
      return Refuse("mode", f->mode);
  }
}

}  // namespace zomirel
