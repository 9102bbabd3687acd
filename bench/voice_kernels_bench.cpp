// The voice library's transforms and rational resampler beside references
// doing the same job on the same input: the fixed-point complex FFT and the
// 128-point real FFT beside the published ones of webrtc-audio-processing
// (loaded privately), and the 44.1 -> 8 kHz and 16 -> 8 kHz conversions
// beside speexdsp's resampler at quality 3.
#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/RatioBench.h"
#include "modules/libAecmaec/DspComplexFft.h"
#include "modules/libAecmaec/Fft128.h"
#include "modules/libAecmaec/RationalResampler.h"
#include "tests/support/WebRtcOracle.h"

namespace {

using namespace zomirel;

// Every comparison below gets this same round count, while the operation count is 200000 for the
// transforms and 20000 for the resamplers.
constexpr int kRounds = 9;

// Set when a reference could not be made; a smoke run then fails.
bool g_reference_missing = false;

// The fixed seed repeats the same sequence on each run, so both sides of a comparison work on
// equal data. Both bounds can be drawn, so amplitude must lie between 0 and 32767 to fit the
// int16_t cast.
std::vector<int16_t> Noise(size_t count, int amplitude) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> value(-amplitude, amplitude);
  std::vector<int16_t> v(count);
  for (auto& x : v) x = static_cast<int16_t>(value(rng));
  return v;
}

// Both symbols are looked up before any timing, so one missing function skips the forward and the
// inverse comparison together.
void ComplexFfts(test::WebRtcOracle& oracle) {
  auto fft = oracle.Function<int (*)(int16_t*, int, int)>("WebRtcSpl_ComplexFFT");
  auto ifft = oracle.Function<int (*)(int16_t*, int, int)>("WebRtcSpl_ComplexIFFT");
  if (fft == nullptr || ifft == nullptr) {
    g_reference_missing = true;
    return;
  }
  // 128 points need 256 values, a real and an imaginary part for each. The 7 passed to the
  // transforms is the base-2 logarithm of that size (2^7 = 128), so the two must change together.
  const std::vector<int16_t> input = Noise(2 * 128, 12000);
  std::vector<int16_t> a = input, b = input;
  bench::Compare(
      "complex FFT 128 points, mode 1", kRounds, 200000,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          // The transform overwrites its buffer, so each pass starts from a fresh copy; otherwise
          // it would work on the last pass's output. The sizes match, so the copy allocates
          // nothing, and both sides pay for it alike.
          a = input;
          Dsp_ComplexFft(a.data(), 7, 1);
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          b = input;
          fft(b.data(), 7, 1);
        }
      });
  bench::Compare(
      "complex inverse FFT 128 points, mode 1", kRounds, 200000,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          a = input;
          Dsp_ComplexIfft(a.data(), 7, 1);
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          b = input;
          ifft(b.data(), 7, 1);
        }
      });
}

void RealFft128(test::WebRtcOracle& oracle) {
  auto init = oracle.Function<void (*)()>("aec_rdft_init");
  auto forward = oracle.Function<void (*)(float*)>("aec_rdft_forward_128");
  auto inverse = oracle.Function<void (*)(float*)>("aec_rdft_inverse_128");
  if (init == nullptr || forward == nullptr || inverse == nullptr) {
    g_reference_missing = true;
    return;
  }
  // Both sides are set up once, ahead of the timed lambdas, so their preparation is not part of
  // the measured time.
  init();
  Fft128_Init(128);
  std::vector<float> input(128);
  for (int i = 0; i < 128; ++i) input[i] = static_cast<float>(1000 * std::sin(0.37 * i) + 300 * std::cos(1.9 * i));
  std::vector<float> a(128), b(128);
  bench::Compare(
      "real FFT 128 forward + inverse", kRounds, 200000,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          // One operation is a forward and an inverse transform on the same buffer. Reloading it
          // keeps any scaling left by the round trip from building up over the passes.
          a = input;
          Fft128_Forward(a.data());
          Fft128_Inverse(a.data());
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          b = input;
          forward(b.data());
          inverse(b.data());
        }
      });
}

void Resampling(int in_rate, int method, const char* name) {
  auto rs = std::make_unique<RationalResampler>();
  *rs = RationalResampler{};
  rs->inRate = in_rate;
  rs->outRate = 8000;
  rs->channels = 1;
  rs->order = 10;
  rs->method = method;
  // Init receives nothing but this object, so the rates, channel count, order and method have to
  // be filled in first.
  RationalResampler_Init(rs.get());
  int error = 0;
  SpeexResamplerState* speex = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate), 8000, 3, &error);
  if (speex == nullptr) {
    g_reference_missing = true;
    return;
  }
  // 10 ms of input is 441 samples at 44100 Hz and 160 at 16000 Hz. About 80 samples come out at
  // 8000 Hz, so a buffer of twice the block has ample room.
  const int block = in_rate / 100;
  const std::vector<int16_t> input = Noise(static_cast<size_t>(block), 8000);
  std::vector<int16_t> out(static_cast<size_t>(2 * block));
  bench::Compare(
      name, kRounds, 20000,
      [&](int64_t ops) {
        int32_t count = 0;
        for (int64_t i = 0; i < ops; ++i) RationalResampler_Process(rs.get(), input.data(), block, out.data(), &count);
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i) {
          // Speex writes the consumed and produced counts back into both lengths, so they are set
          // anew for each call. Kept across calls, the last output count would become the next
          // call's capacity.
          spx_uint32_t in_len = static_cast<spx_uint32_t>(block);
          spx_uint32_t out_len = static_cast<spx_uint32_t>(out.size());
          speex_resampler_process_int(speex, 0, input.data(), &in_len, out.data(), &out_len);
        }
      });
  speex_resampler_destroy(speex);
}

}  // namespace

int main() {
  std::printf("Ratio = ours / reference, time per operation (10 ms blocks for the resamplers)\n");
  auto& oracle = test::WebRtcOracle::Get();
  // The resamplers need only speexdsp, so they run even when the transforms have to be skipped.
  if (oracle.loaded()) {
    ComplexFfts(oracle);
    RealFft128(oracle);
  } else {
    std::printf("webrtc-audio-processing not loadable (%s): transforms skipped\n", oracle.error());
    g_reference_missing = true;
  }
  Resampling(44100, 2, "rational resampler 44.1 -> 8 kHz, method 2");
  Resampling(16000, 0, "rational resampler 16 -> 8 kHz, method 0");
  // The condition reads as (smoke and missing) ? 1 : 0, so a full run returns 0 even if a
  // reference was missing.
  return bench::Smoke() && g_reference_missing ? 1 : 0;
}
