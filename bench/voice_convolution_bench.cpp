// The convolution filter engine's overlap-save mode beside the same
// overlap-save filter written on FFTW (fftw3f), and its time-domain mode
// beside the FFT one: 10 ms blocks at 48 kHz through 1024 taps.
#include <fftw3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "bench/RatioBench.h"
#include "modules/libAecmaec/ConvolutionFilter.h"

namespace {

constexpr int kTaps = 1024;
constexpr int kBlock = 480;
constexpr int kN = 2048;
// A frame of 2048 samples through 1024 taps yields 2048 - 1024 + 1 = 1025 results free of circular
// wrap, so each frame moves on by that many.
constexpr int kHop = kN - kTaps + 1;

// Overlap-save on FFTW: the same frames, hop and latency as the engine.
class FftwOverlapSave {
 public:
  explicit FftwOverlapSave(const std::vector<float>& h)
      : frame_(fftwf_alloc_real(kN)), spectrum_(fftwf_alloc_complex(kN / 2 + 1)), taps_(kN / 2 + 1) {
    // FFTW_MEASURE overwrites both arrays while it plans, so the taps go into frame_ only after
    // both plans exist.
    forward_ = fftwf_plan_dft_r2c_1d(kN, frame_, spectrum_, FFTW_MEASURE);
    inverse_ = fftwf_plan_dft_c2r_1d(kN, spectrum_, frame_, FFTW_MEASURE);
    std::fill(frame_, frame_ + kN, 0.0f);
    std::copy(h.begin(), h.end(), frame_);
    fftwf_execute(forward_);
    // FFTW leaves its transforms unscaled, so a forward and inverse pair multiplies by kN.
    // Dividing the taps' spectrum once here spares a division per frame.
    for (int k = 0; k <= kN / 2; ++k) taps_[k] = {spectrum_[k][0] / kN, spectrum_[k][1] / kN};
    // A whole frame of zeros goes in first, so the first call already yields 1025 samples. The
    // output is thereby 1025 samples late, but the queue always covers what calls take: after
    // three blocks of 480, two frames have made 2050 samples against 1440 taken.
    input_.assign(kN, 0);
  }
  ~FftwOverlapSave() {
    fftwf_destroy_plan(forward_);
    fftwf_destroy_plan(inverse_);
    fftwf_free(frame_);
    fftwf_free(spectrum_);
  }
  void Process(const int16_t* in, int n, int16_t* out) {
    input_.insert(input_.end(), in, in + n);
    while (static_cast<int>(input_.size()) >= kN) {
      for (int i = 0; i < kN; ++i) frame_[i] = input_[i];
      fftwf_execute(forward_);
      // The signal is real, so bins 0 to kN / 2 describe the whole spectrum. Both products are
      // computed before either is stored, since each needs the old real and imaginary parts.
      for (int k = 0; k <= kN / 2; ++k) {
        const float re = spectrum_[k][0] * taps_[k].first - spectrum_[k][1] * taps_[k].second;
        const float im = spectrum_[k][0] * taps_[k].second + spectrum_[k][1] * taps_[k].first;
        spectrum_[k][0] = re;
        spectrum_[k][1] = im;
      }
      fftwf_execute(inverse_);
      // The first kTaps - 1 results mix in the frame's tail through circular convolution, so they
      // are skipped.
      for (int k = kTaps - 1; k < kN; ++k) {
        output_.push_back(static_cast<int16_t>(std::clamp(frame_[k], -32768.0f, 32767.0f)));
      }
      // The last kTaps - 1 = 1023 samples stay as history for the next frame.
      input_.erase(input_.begin(), input_.begin() + kHop);
    }
    if (static_cast<int>(output_.size()) >= n) {
      std::copy(output_.begin(), output_.begin() + n, out);
      output_.erase(output_.begin(), output_.begin() + n);
    } else {
      std::fill(out, out + n, int16_t{0});
    }
  }

 private:
  float* frame_;
  fftwf_complex* spectrum_;
  std::vector<std::pair<float, float>> taps_;
  fftwf_plan forward_;
  fftwf_plan inverse_;
  std::vector<int16_t> input_;
  std::vector<int16_t> output_;
};

// The fields are filled in between Reset and Configure. `h` must hold kTaps values, as tapCount1
// is fixed at that.
std::unique_ptr<zomirel::ConvolutionFilter> MakeFilter(int mode, const std::vector<float>& h) {
  auto f = std::make_unique<zomirel::ConvolutionFilter>();
  zomirel::ConvolutionFilter_Reset(f.get());
  f->mode = mode;
  f->channels = 1;
  std::copy(h.begin(), h.end(), f->h1);
  f->tapCount1 = f->tapCount2 = kTaps;
  std::fill(f->h2, f->h2 + kTaps, 0.0f);
  zomirel::ConvolutionFilter_Configure(f.get());
  return f;
}

}  // namespace

int main() {
  // The fixed seed gives both filters the same taps and signal on every run.
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0.0f, 0.02f);
  std::vector<float> h(kTaps);
  for (float& v : h) v = g(rng);
  std::vector<int16_t> signal(48000);
  std::uniform_int_distribution<int> d(-8000, 8000);
  for (auto& v : signal) v = static_cast<int16_t>(d(rng));
  std::vector<int16_t> out(kBlock);
  const int blocks = static_cast<int>(signal.size()) / kBlock;

  auto fft = MakeFilter(-2, h);
  FftwOverlapSave reference(h);
  int at = 0, ref_at = 0;
  zomirel::bench::Compare(
      "overlap-save 1024 taps, 480-sample block", 9, 400,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i, at = (at + 1) % blocks) {
          zomirel::ConvolutionFilter_Process(fft.get(), signal.data() + at * kBlock, kBlock, out.data());
        }
      },
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i, ref_at = (ref_at + 1) % blocks) {
          reference.Process(signal.data() + ref_at * kBlock, kBlock, out.data());
        }
      });

  auto td = MakeFilter(-1, h);
  int td_at = 0;
  zomirel::bench::Compare(
      "time domain vs overlap-save, 1024 taps", 5, 40,
      [&](int64_t ops) {
        for (int64_t i = 0; i < ops; ++i, td_at = (td_at + 1) % blocks) {
          zomirel::ConvolutionFilter_Process(td.get(), signal.data() + td_at * kBlock, kBlock, out.data());
        }
      },
      [&](int64_t ops) {
        // `at` and the filter's state carry on from the first comparison.
        for (int64_t i = 0; i < ops; ++i, at = (at + 1) % blocks) {
          zomirel::ConvolutionFilter_Process(fft.get(), signal.data() + at * kBlock, kBlock, out.data());
        }
      });
  return 0;
}
