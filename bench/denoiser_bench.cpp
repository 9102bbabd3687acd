// The neural denoiser beside the noise suppression of speexdsp's
// preprocessor and of webrtc-audio-processing 0.3, on the same 16 kHz
// mixtures of a synthetic talker with noises none of them was tuned on:
// segmental SNR gain and real-time factor (processing time / audio time).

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
#include "modules/libAecmaec/RnnDenoise.h"
#include "modules/tools/VoiceTestSignals.h"

namespace {

using namespace zomirel;
using namespace zomirel::voice_test;

using bench::FrameFn;
using bench::Suppressor;

std::vector<Suppressor> Suppressors() {
  std::vector<Suppressor> list;
  list.push_back({"qumo denoiser", [] {
                    std::shared_ptr<RnnDenoiseState> st(RnnDenoise_Create(), RnnDenoise_Free);
                    FrameFn fn = [p = st.get()](int16_t* f) { RnnDenoise_ProcessFrame(p, f, f, nullptr, 1); };
                    return std::make_pair(fn, std::static_pointer_cast<void>(st));
                  },
                  true});
  list.push_back(bench::SpeexSuppressor("speexdsp preprocess", -30));
  list.push_back(bench::WebRtcSuppressor(webrtc::NoiseSuppression::kVeryHigh));
  return list;
}

struct Mixture {
  std::vector<float> clean_hp;     // reference, high-passed like every suppressor's input
  std::vector<float> clean_hp2;    // the same through the high-pass once more
  std::vector<int16_t> noisy_hp;   // what every suppressor receives
  int kind = 0;                    // the unseen noise in it
};

constexpr int kNoiseKinds = 3;
const char* const kNoiseNames[kNoiseKinds] = {"half-pink", "engine", "clatter"};
// Mixture set 0 is the one the headline figures have always used; sets 1 and
// 2 draw other talkers and noises from the same generators.
constexpr unsigned kMixtureSets = 3;

std::vector<Mixture> Mixtures(unsigned set) {
  std::vector<Mixture> out;
  // A smoke run keeps every set and noise, on one talker's second at one SNR.
  const size_t n = kRate * bench::SmokeOr<size_t>(6, 1);
  const unsigned talkers = bench::SmokeOr(2u, 1u);
  for (unsigned talker = 0; talker < talkers; ++talker) {
    std::vector<float> clean = SynthesiseTalker(n, 500 + talker + 1000 * set);
    const double scale = 1600 / std::sqrt(Power(clean));
    for (float& v : clean) v *= static_cast<float>(scale);
    for (int kind = 0; kind < kNoiseKinds; ++kind) {
      for (double snr : bench::SmokeOr<std::vector<double>>({0.0, 5.0, 10.0}, {5.0})) {
        std::vector<float> noise = UnseenNoise(kind, n, 600 + kind + 10 * talker + 1000 * set);
        const double k = std::sqrt(Power(clean) / Power(noise) / std::pow(10.0, snr / 10));
        std::vector<float> noisy(n);
        for (size_t i = 0; i < n; ++i) noisy[i] = clean[i] + static_cast<float>(k) * noise[i];
        // The same high-pass in front of every suppressor, so that none
        // gains from removing rumble below the speech band alone.
        std::vector<float> clean_hp = HighPass(ToPcm(clean));
        std::vector<float> clean_hp2 = HighPass(ToPcm(clean_hp));
        out.push_back({std::move(clean_hp), std::move(clean_hp2), ToPcm(HighPass(ToPcm(noisy))), kind});
      }
    }
  }
  return out;
}

// The output's lag behind the input, found by correlation with the reference.
size_t BestLag(const std::vector<float>& ref, const std::vector<int16_t>& out) {
  size_t best = 0;
  double best_corr = -1e300;
  for (size_t lag = 0; lag <= 480; ++lag) {
    double c = 0;
    for (size_t i = 0; i + lag < out.size(); i += 3) c += ref[i] * out[i + lag];
    if (c > best_corr) {
      best_corr = c;
      best = lag;
    }
  }
  return best;
}

struct Result {
  double snr_gain_db = 0;
  double kind_gain_db[kNoiseKinds] = {};
  double rtf = 0;
};

Result Evaluate(const Suppressor& s, const std::vector<Mixture>& mixtures) {
  Result r;
  double audio_seconds = 0;
  double cpu_seconds = 0;
  int kind_count[kNoiseKinds] = {};
  for (const Mixture& m : mixtures) {
    std::vector<int16_t> out = m.noisy_hp;
    cpu_seconds += bench::ProcessTimed(s, &out);
    audio_seconds += static_cast<double>(out.size()) / kRate;
    const std::vector<float>& ref = s.own_high_pass ? m.clean_hp2 : m.clean_hp;
    const size_t lag = BestLag(ref, out);
    std::vector<float> aligned(out.begin() + static_cast<long>(lag), out.end());
    std::vector<float> noisy(m.noisy_hp.begin(), m.noisy_hp.end());
    // The gain is measured against the input's own SNR, both against the
    // reference the suppressor's output can match.
    const double gain = SegmentalSnr(ref, aligned) - SegmentalSnr(m.clean_hp, noisy);
    r.snr_gain_db += gain;
    r.kind_gain_db[m.kind] += gain;
    ++kind_count[m.kind];
  }
  r.snr_gain_db /= static_cast<double>(mixtures.size());
  for (int k = 0; k < kNoiseKinds; ++k) r.kind_gain_db[k] /= std::max(1, kind_count[k]);
  r.rtf = cpu_seconds / audio_seconds;
  return r;
}

void BM_DenoiserComparison(benchmark::State& state) {
  const std::vector<Suppressor> suppressors = Suppressors();
  // results[set][suppressor]
  std::vector<std::vector<Result>> results(kMixtureSets, std::vector<Result>(suppressors.size()));
  for (auto _ : state) {
    for (unsigned set = 0; set < kMixtureSets; ++set) {
      const std::vector<Mixture> mixtures = Mixtures(set);
      for (size_t i = 0; i < suppressors.size(); ++i) results[set][i] = Evaluate(suppressors[i], mixtures);
    }
  }
  std::vector<Result> mean(suppressors.size());
  for (size_t i = 0; i < suppressors.size(); ++i) {
    for (unsigned set = 0; set < kMixtureSets; ++set) {
      mean[i].snr_gain_db += results[set][i].snr_gain_db / kMixtureSets;
      for (int k = 0; k < kNoiseKinds; ++k) mean[i].kind_gain_db[k] += results[set][i].kind_gain_db[k] / kMixtureSets;
      mean[i].rtf += results[set][i].rtf / kMixtureSets;
    }
  }
  std::printf("\nsegmental SNR gain (dB) per mixture set (18 mixtures each: 2 talkers, 3 noises, 0/5/10 dB)\n");
  std::printf("%-28s", "suppressor");
  for (unsigned set = 0; set < kMixtureSets; ++set) std::printf(" %7s%u", "set ", set);
  std::printf(" %8s", "mean");
  for (const char* k : kNoiseNames) std::printf(" %10s", k);
  std::printf(" %14s\n", "% of one core");
  for (size_t i = 0; i < suppressors.size(); ++i) {
    std::printf("%-28s", suppressors[i].name.c_str());
    for (unsigned set = 0; set < kMixtureSets; ++set) std::printf(" %8.2f", results[set][i].snr_gain_db);
    std::printf(" %8.2f", mean[i].snr_gain_db);
    for (int k = 0; k < kNoiseKinds; ++k) std::printf(" %10.2f", mean[i].kind_gain_db[k]);
    std::printf(" %14.2f\n", 100 * mean[i].rtf);
  }
  for (size_t i = 1; i < suppressors.size(); ++i)
    std::printf("ours / %s: SNR gain %+.2f dB (sets %+.2f %+.2f %+.2f), time ratio %.2f\n",
                suppressors[i].name.c_str(), mean[0].snr_gain_db - mean[i].snr_gain_db,
                results[0][0].snr_gain_db - results[0][i].snr_gain_db,
                results[1][0].snr_gain_db - results[1][i].snr_gain_db,
                results[2][0].snr_gain_db - results[2][i].snr_gain_db, mean[0].rtf / mean[i].rtf);
  state.counters["ours_snr_gain_db"] = mean[0].snr_gain_db;
  state.counters["speex_snr_gain_db"] = mean[1].snr_gain_db;
  state.counters["webrtc_snr_gain_db"] = mean[2].snr_gain_db;
  state.counters["ours_core_pct"] = 100 * mean[0].rtf;
}
BENCHMARK(BM_DenoiserComparison)->Iterations(1)->Unit(benchmark::kMillisecond);

// Per-frame cost of each suppressor on one second of a 5 dB mixture.
void BM_DenoiserFrame(benchmark::State& state) {
  const std::vector<Mixture> mixtures = Mixtures(0);
  const Suppressor s = Suppressors()[static_cast<size_t>(state.range(0))];
  bench::FrameCost(state, s, mixtures[1].noisy_hp);
}
BENCHMARK(BM_DenoiserFrame)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
