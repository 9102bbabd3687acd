// The voice library's noise suppressor beside speexdsp's preprocessor and
// webrtc-audio-processing 0.3's noise suppression, on espeak-ng speech mixed
// with stationary (white, half-pink) and non-stationary (slowly modulated
// white, clatter) noise at 0, 5 and 10 dB SNR, all at 16 kHz in 10 ms frames:
// segmental SNR gain, speech distortion (log-spectral distance on the bins
// the speech dominates; lower is better) and real-time factor (CPU time /
// audio time).

#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "bench/VoiceBenchSuppressors.h"
#include "modules/libAecmaec/NsInst.h"
#include "modules/libAecmaec/RealFft.h"
#include "modules/tools/NsTestInstance.h"
#include "modules/tools/VoiceTestSignals.h"
#include "tests/support/AudioTestSignal.h"

namespace {

using namespace zomirel;
using namespace zomirel::voice_test;

using bench::FrameFn;
using bench::Suppressor;

// Builds noisy speech, runs it through each suppressor and scores what comes out. Mixtures makes
// clean, scaled noise and noisy signals of one length; Evaluate filters a copy of the noisy one,
// undoes the suppressor's delay and compares the result with the clean speech, and the comparison
// benchmark averages and prints the scores. A second benchmark measures the cost per frame of one
// suppressor on one mixture. The order of the list below matters: index 0 is ours, 1 speexdsp and
// 2 webrtc, and the counters and the Arg values rely on it.
std::vector<Suppressor> Suppressors() {
  std::vector<Suppressor> list;
  list.push_back({"qumo Ns (level 3)", [] {
                    std::shared_ptr<NsInst> ns(MakeNs(kRate, 10).release(), Ns_Free);
                    // The function holds a bare pointer, so it may be called only while the second
                    // element of the returned pair, which owns the instance, is alive.
                    FrameFn fn = [p = ns.get()](int16_t* f) {
                      int16_t out[kFrame];
                      Ns_Process(p, f, nullptr, out, kFrame, nullptr);
                      std::memcpy(f, out, sizeof(out));
                    };
                    return std::make_pair(fn, std::static_pointer_cast<void>(ns));
                  }});
  list.push_back(bench::SpeexSuppressor("speexdsp preprocess (-20 dB)", -20));
  list.push_back(bench::WebRtcSuppressor(webrtc::NoiseSuppression::kHigh));
  return list;
}

// Indexed by Mixture::kind, so a new kind needs a name here, a higher kNoiseKinds and a branch in
// MakeNoise.
const char* const kNoiseNames[] = {"white", "half-pink", "modulated white", "clatter"};
constexpr int kNoiseKinds = 4;
constexpr size_t kLeadIn = kRate / 2;  // noise alone before the speech starts

std::vector<float> MakeNoise(int kind, size_t n, unsigned seed) {
  if (kind == 1) return UnseenNoise(0, n, seed);
  if (kind == 3) return UnseenNoise(2, n, seed);
  std::vector<int16_t> w = WhiteNoise(n, 1000.0, seed);
  std::vector<float> v(w.begin(), w.end());
  // The gain swings between 0.10 and 1.00, a range of 20 dB, 0.7 times a second.
  if (kind == 2) {
    for (size_t i = 0; i < n; ++i)
      v[i] *= static_cast<float>(0.55 + 0.45 * std::sin(2 * M_PI * 0.7 * static_cast<double>(i) / kRate));
  }
  return v;
}

const std::vector<float>& Speech() {
  static const std::vector<float> speech = [] {
    std::vector<int16_t> pcm;
    std::string error;
    if (!test::SpeechS16("Acoustic echo and background noise make a call tiring. The suppressor keeps the voice "
                         "and removes the steady hiss of fans, the hum of engines and the rattle of dishes.",
                         kRate, &pcm, &error)) {
      // The fallback returns at once, so the smoke cut and the scaling below apply to the
      // espeak-ng speech alone.
      std::fprintf(stderr, "espeak-ng: %s; using the formant talker instead\n", error.c_str());
      return SynthesiseTalker(kRate * 8, 700);
    }
    // A smoke run takes the first second alone.
    if (bench::Smoke()) pcm.resize(std::min(pcm.size(), static_cast<size_t>(kRate)));
    std::vector<float> v(pcm.begin(), pcm.end());
    const double scale = 2000.0 / std::sqrt(Power(v));
    for (float& x : v) x *= static_cast<float>(scale);
    return v;
  }();
  return speech;
}

struct Mixture {
  int kind;
  double snr;
  std::vector<float> clean;
  std::vector<float> noise;
  std::vector<int16_t> noisy;
};

std::vector<Mixture> Mixtures() {
  const std::vector<float>& speech = Speech();
  // Rounds down to whole frames: with 160-sample frames, 8000 samples of lead-in and 16100 of
  // speech make 24100, cut to 24000, and the copy below drops the last 100 speech samples.
  const size_t n = (kLeadIn + speech.size()) / kFrame * kFrame;
  std::vector<float> clean(n, 0.0f);
  std::copy(speech.begin(), speech.begin() + static_cast<long>(n - kLeadIn), clean.begin() + kLeadIn);
  std::vector<Mixture> out;
  for (int kind = 0; kind < kNoiseKinds; ++kind) {
    const std::vector<float> raw = MakeNoise(kind, n, 900 + static_cast<unsigned>(kind));
    for (double snr : bench::SmokeOr<std::vector<double>>({0.0, 5.0, 10.0}, {5.0})) {
      // The noise power becomes the speech power divided by 10^(snr/10), a tenth of it at 10 dB;
      // the root turns the power ratio into an amplitude factor. The speech power is taken without
      // the silent lead-in, which would lower it.
      const double k = std::sqrt(Power(speech) / Power(raw) / std::pow(10.0, snr / 10));
      Mixture m{kind, snr, clean, raw, {}};
      for (float& v : m.noise) v *= static_cast<float>(k);
      std::vector<float> sum(n);
      for (size_t i = 0; i < n; ++i) sum[i] = clean[i] + m.noise[i];
      m.noisy = ToPcm(sum);
      // Ordered by kind, then by SNR, so in a full run index 1 is white noise at 5 dB and index 11
      // is clatter at 10 dB.
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Power spectra of 512-sample Hann frames, hop 256.
std::vector<std::vector<float>> Spectra(const std::vector<float>& x) {
  static RealFftState* fft = [] {
    auto* s = new RealFftState;
    RealFft_Init(s, 512);
    return s;
  }();
  std::vector<std::vector<float>> out;
  float block[512], spectrum[512];
  // A tail that does not fill a block is left out, and a signal under 512 samples gives no
  // spectra; 24000 samples give 92.
  for (size_t start = 0; start + 512 <= x.size(); start += 256) {
    for (int i = 0; i < 512; ++i)
      block[i] = x[start + static_cast<size_t>(i)] * static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / 512));
    RealFft_ForwardCopy(fft, block, spectrum, 512);
    std::vector<float> p(257);
    Dsp_PowerSpectrum(spectrum, 512, p.data(), 257);
    out.push_back(std::move(p));
  }
  return out;
}

// Root-mean-square dB difference between output and clean speech over the
// bins where the speech is at least 6 dB above the noise, in frames within
// 30 dB of the loudest.
double SpeechDistortionDb(const std::vector<float>& clean, const std::vector<float>& noise, const std::vector<float>& out) {
  const auto c = Spectra(clean), nz = Spectra(noise), o = Spectra(out);
  const size_t frames = std::min({c.size(), nz.size(), o.size()});
  double top = 0;
  std::vector<double> energy(frames, 0.0);
  for (size_t f = 0; f < frames; ++f) {
    for (float v : c[f]) energy[f] += v;
    top = std::max(top, energy[f]);
  }
  double sum = 0;
  size_t count = 0;
  for (size_t f = 0; f < frames; ++f) {
    if (energy[f] < top * 1e-3) continue;
    for (size_t k = 2; k < 257; ++k) {
      // Four times the power is 6 dB. The second test catches bins where speech and noise are both
      // zero, which pass the first and would divide by zero below.
      if (c[f][k] < 4.0f * nz[f][k] || c[f][k] <= 0.0f) continue;
      // The small offset keeps the logarithm finite when the output bin is zero. A bin cut to half
      // its power gives about -3 dB and adds about 9 to the sum.
      const double d = 10 * std::log10((o[f][k] + 1e-3) / c[f][k]);
      sum += d * d;
      ++count;
    }
  }
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

struct Score {
  double snr_gain_db = 0;
  double distortion_db = 0;
};

struct Result {
  std::vector<Score> per_mixture;
  double rtf = 0;
};

Result Evaluate(const Suppressor& s, const std::vector<Mixture>& mixtures) {
  Result r;
  double audio = 0, cpu = 0;
  for (const Mixture& m : mixtures) {
    std::vector<int16_t> out = m.noisy;
    cpu += bench::ProcessTimed(s, &out);
    audio += static_cast<double>(out.size()) / kRate;
    const std::vector<int16_t> clean_pcm = ToPcm(m.clean);
    // Each mixture holds at least the 8000 lead-in samples, so this subtraction cannot wrap
    // around.
    const size_t span = clean_pcm.size() - 1000;
    const int32_t lag = test::BestLag(clean_pcm.data(), span, out.data(), out.size(), 480);
    // Dropping the first lag samples lines output sample i up with clean sample i, and the resize
    // fills the missing end with zeros. Without this the suppressor's delay would count as
    // distortion. The lag must not be negative here.
    std::vector<float> aligned(out.begin() + lag, out.end());
    aligned.resize(m.clean.size(), 0.0f);
    const std::vector<float> noisy(m.noisy.begin(), m.noisy.end());
    Score score;
    score.snr_gain_db = SegmentalSnr(m.clean, aligned) - SegmentalSnr(m.clean, noisy);
    score.distortion_db = SpeechDistortionDb(m.clean, m.noise, aligned);
    r.per_mixture.push_back(score);
  }
  // Total time over total audio, so a longer mixture weighs more; 0.01 means one percent of one
  // core.
  r.rtf = cpu / audio;
  return r;
}

void BM_NoiseSuppressorComparison(benchmark::State& state) {
  const std::vector<Mixture> mixtures = Mixtures();
  const std::vector<Suppressor> suppressors = Suppressors();
  std::vector<Result> results(suppressors.size());
  for (auto _ : state) {
    for (size_t i = 0; i < suppressors.size(); ++i) results[i] = Evaluate(suppressors[i], mixtures);
  }
  std::printf("\n%.1f s of speech; each cell: seg. SNR gain dB / speech distortion dB\n",
              static_cast<double>(Speech().size()) / kRate);
  std::printf("%-16s %4s", "noise", "SNR");
  for (const Suppressor& s : suppressors) std::printf(" %30s", s.name.c_str());
  std::printf("\n");
  for (size_t m = 0; m < mixtures.size(); ++m) {
    std::printf("%-16s %4.0f", kNoiseNames[mixtures[m].kind], mixtures[m].snr);
    for (const Result& r : results)
      std::printf(" %22.2f / %5.2f", r.per_mixture[m].snr_gain_db, r.per_mixture[m].distortion_db);
    std::printf("\n");
  }
  std::vector<Score> mean(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    for (const Score& s : results[i].per_mixture) {
      mean[i].snr_gain_db += s.snr_gain_db / static_cast<double>(mixtures.size());
      mean[i].distortion_db += s.distortion_db / static_cast<double>(mixtures.size());
    }
  }
  std::printf("%-21s", "mean");
  for (const Score& s : mean) std::printf(" %22.2f / %5.2f", s.snr_gain_db, s.distortion_db);
  std::printf("\n%-21s", "CPU / audio time");
  for (const Result& r : results) std::printf(" %30.5f", r.rtf);
  std::printf("\n");
  // Ours is better where the SNR gain difference is positive, the distortion difference negative
  // and the time ratio below 1.
  for (size_t i = 1; i < results.size(); ++i)
    std::printf("ours vs %s: SNR gain %+.2f dB, distortion %+.2f dB, time ratio %.2f\n", suppressors[i].name.c_str(),
                mean[0].snr_gain_db - mean[i].snr_gain_db, mean[0].distortion_db - mean[i].distortion_db,
                results[0].rtf / results[i].rtf);
  state.counters["ours_snr_gain_db"] = mean[0].snr_gain_db;
  state.counters["ours_distortion_db"] = mean[0].distortion_db;
  state.counters["speex_snr_gain_db"] = mean[1].snr_gain_db;
  state.counters["webrtc_snr_gain_db"] = mean[2].snr_gain_db;
  state.counters["ours_rtf"] = results[0].rtf;
}
// One iteration is already a full evaluation of every suppressor on every mixture, and a fixed
// count keeps the library from calling the function again to settle on a number of iterations,
// which would print the table more than once.
BENCHMARK(BM_NoiseSuppressorComparison)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cost of one 10 ms frame of each suppressor on a 5 dB white-noise mixture.
void BM_NoiseSuppressorFrame(benchmark::State& state) {
  const std::vector<Mixture> mixtures = Mixtures();
  const Suppressor s = Suppressors()[static_cast<size_t>(state.range(0))];
  bench::FrameCost(state, s, mixtures[1].noisy);
}
BENCHMARK(BM_NoiseSuppressorFrame)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
