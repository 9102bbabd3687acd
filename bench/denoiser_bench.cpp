// The neural denoiser beside the noise suppression of speexdsp's
// preprocessor and of webrtc-audio-processing 0.3, on the same 16 kHz input:
//  - mixtures of espeak-ng talkers with seven noises (white, pink, brown,
//    babble, hum, fan, music) at 0, 5 and 10 dB SNR: segmental SNR gain and
//    SI-SDR gain, per noise and over all;
//  - the same talkers without noise: SI-SDR of what comes out;
//  - 5 s of clipped full-scale noise, then speech 10, 20 and 30 dB below it:
//    how long until the speech comes through as it does without the burst;
//  - real-time factor (processing time / audio time).
// The voices and texts are ones scripts/train-denoiser keeps out of training
// (its HELD_OUT_VOICES), and the noises are generated here, not by training's
// generators, so the figures are for material the model never heard.

#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "bench/VoiceBenchSuppressors.h"
#include "modules/libAecmaec/RnnDenoise.h"
#include "modules/tools/VoiceTestSignals.h"
#include "tests/support/AudioTestSignal.h"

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

struct Line {
  const char* voice;
  const char* text;
};

// Talkers judged, and the crowd behind the babble: voices and texts training never uses.
constexpr Line kTalkers[] = {
    {"en-gb-x-rp+m7", "Before we close, let me check the figures for the northern region once more."},
    {"en-us-nyc+linda", "My flight lands at six, so I might join the second half of the review from the taxi."},
    {"en-gb-x-gbclan+david", "Please mute your microphone while the others present their slides."},
    {"en-gb-x-gbcwmd+steph", "The garden behind the old library was planted by students every spring."},
};
constexpr Line kCrowd[] = {
    {"en-gb-x-rp+m8", "Did anyone see where I left the blue folder with the contracts?"},
    {"en-us-nyc+m6", "Lunch is on the third floor today because the kitchen is being painted."},
    {"en-gb-x-gbclan+steph", "I think the printer is out of paper again, somebody should tell facilities."},
    {"en-gb-x-gbcwmd+david", "We sold twice as many tickets as last year, mostly through the website."},
};

std::vector<float> Speak(const Line& line, unsigned fallback_seed) {
  std::vector<int16_t> pcm;
  std::string error;
  if (!test::SpeechS16(line.text, line.voice, kRate, &pcm, &error)) {
    std::fprintf(stderr, "espeak-ng (%s): %s; using the formant talker instead\n", line.voice, error.c_str());
    return SynthesiseTalker(kRate * 4, fallback_seed);
  }
  return std::vector<float>(pcm.begin(), pcm.end());
}

void ScaleToRms(std::vector<float>* x, double rms) {
  const double k = rms / std::sqrt(std::max(Power(*x), 1e-12));
  for (float& v : *x) v = static_cast<float>(v * k);
}

// ---------------------------------------------------------------- noises

constexpr int kNoiseKinds = 7;
const char* const kNoiseNames[kNoiseKinds] = {"white", "pink", "brown", "babble", "hum", "fan", "music"};

// 1/f: octave-spaced one-pole low-passes of independent white noises, each
// weighted by 1/sqrt of its corner, sum to a density that falls as 1/f.
std::vector<float> Pink(size_t n, std::mt19937& rng) {
  std::normal_distribution<float> white(0, 1);
  constexpr int kOctaves = 10;
  float a[kOctaves], g[kOctaves], s[kOctaves] = {};
  for (int k = 0; k < kOctaves; ++k) {
    const double w = 2 * M_PI * 12.5 * std::pow(2.0, k) / kRate;
    a[k] = static_cast<float>(std::exp(-w));
    g[k] = static_cast<float>(1 / std::sqrt(w));
  }
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    float y = 0;
    for (int k = 0; k < kOctaves; ++k) {
      s[k] = a[k] * s[k] + (1 - a[k]) * white(rng);
      y += g[k] * s[k];
    }
    v[i] = y;
  }
  return v;
}

std::vector<float> Babble(size_t n, unsigned seed) {
  static const std::vector<std::vector<float>> crowd = [] {
    std::vector<std::vector<float>> voices;
    unsigned fallback = 50;
    for (const Line& line : kCrowd) {
      voices.push_back(Speak(line, fallback++));
      ScaleToRms(&voices.back(), 1.0);
    }
    return voices;
  }();
  std::vector<float> out(n, 0.0f);
  for (const std::vector<float>& voice : crowd) {
    const size_t offset = (seed++ * 7919) % voice.size();
    for (size_t i = 0; i < n; ++i) out[i] += voice[(i + offset) % voice.size()];
  }
  return out;
}

std::vector<float> MakeNoise(int kind, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> white(0, 1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> v(n);
  const auto t = [](size_t i) { return static_cast<double>(i) / kRate; };
  switch (kind) {
    case 0:
      for (float& x : v) x = white(rng);
      break;
    case 1:
      v = Pink(n, rng);
      break;
    case 2: {
      float s = 0;
      for (float& x : v) x = s = 0.998f * s + white(rng);
      break;
    }
    case 3:
      v = Babble(n, seed);
      break;
    case 4: {
      // Mains hum with a transformer's buzz: odd harmonics strong, a little wobble.
      const double f0 = 50.0 * (0.995 + 0.01 * u(rng));
      for (size_t i = 0; i < n; ++i) {
        double y = 0;
        for (int h = 1; h <= 30; ++h) y += (h % 2 ? 1.0 : 0.25) / h * std::sin(2 * M_PI * f0 * h * t(i) + h);
        v[i] = static_cast<float>(y * (1 + 0.05 * std::sin(2 * M_PI * 0.3 * t(i)))) + 0.01f * white(rng);
      }
      break;
    }
    case 5: {
      // A fan: low-passed rush, a slow swell and the blades' passing tone.
      const double blade = 90 + 60 * u(rng);
      float l1 = 0, l2 = 0;
      const float a = std::exp(-2 * static_cast<float>(M_PI) * 700 / kRate);
      for (size_t i = 0; i < n; ++i) {
        l1 = a * l1 + (1 - a) * white(rng);
        l2 = a * l2 + (1 - a) * l1;
        const double swell = 1 + 0.2 * std::sin(2 * M_PI * 0.4 * t(i));
        const double tone = 0.03 * (std::sin(2 * M_PI * blade * t(i)) + 0.5 * std::sin(4 * M_PI * blade * t(i)));
        v[i] = static_cast<float>(swell * (l2 + tone));
      }
      break;
    }
    default: {
      // Music: a chord on every beat from A minor, each note a plucked
      // harmonic tone, over a bass line.
      const double scale[] = {220.0, 246.9, 261.6, 293.7, 329.6, 349.2, 392.0, 440.0};
      const size_t beat = kRate / 2;
      std::fill(v.begin(), v.end(), 0.0f);
      for (size_t start = 0; start < n; start += beat) {
        const int root = static_cast<int>(rng() % 8);
        for (int note = 0; note < 4; ++note) {
          const double f = note == 3 ? scale[root] / 4 : scale[(root + 2 * note) % 8] * (note == 2 ? 2 : 1);
          for (size_t i = 0; i < 2 * beat && start + i < n; ++i) {
            const double tt = t(i);
            const double env = std::min(1.0, tt / 0.01) * std::exp(-tt / 0.35);
            double y = 0;
            for (int k = 1; k <= 6 && f * k < 7500; ++k) y += std::sin(2 * M_PI * f * k * tt) / k;
            v[start + i] += static_cast<float>(env * y);
          }
        }
      }
      break;
    }
  }
  return v;
}

// ---------------------------------------------------------------- measures

struct Mixture {
  std::vector<float> clean_hp;    // reference, high-passed like every suppressor's input
  std::vector<float> clean_hp2;   // the same through the high-pass once more
  std::vector<int16_t> noisy_hp;  // what every suppressor receives
  int kind = 0;                   // the noise in it; -1 for clean speech
};

constexpr size_t kLeadIn = kRate / 2;  // noise alone before the talker starts

std::vector<std::vector<float>> Talkers() {
  std::vector<std::vector<float>> out;
  const size_t count = bench::SmokeOr<size_t>(std::size(kTalkers), 1);
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> speech = Speak(kTalkers[i], 700 + static_cast<unsigned>(i));
    if (bench::Smoke()) speech.resize(std::min(speech.size(), static_cast<size_t>(kRate)));
    ScaleToRms(&speech, 2000.0);  // about -24 dBFS
    speech.insert(speech.begin(), kLeadIn, 0.0f);
    speech.resize(speech.size() / kFrame * kFrame);
    out.push_back(std::move(speech));
  }
  return out;
}

Mixture MakeMixture(const std::vector<float>& clean, const std::vector<float>& noise, double snr_db, int kind) {
  const size_t n = clean.size();
  std::vector<float> noisy(clean);
  if (!noise.empty()) {
    std::vector<float> speech(clean.begin() + kLeadIn, clean.end());
    const double k = std::sqrt(Power(speech) / Power(noise) / std::pow(10.0, snr_db / 10));
    for (size_t i = 0; i < n; ++i) noisy[i] += static_cast<float>(k) * noise[i];
  }
  // The same high-pass in front of every suppressor, so that none gains from
  // removing rumble below the speech band alone.
  std::vector<float> clean_hp = HighPass(ToPcm(clean));
  std::vector<float> clean_hp2 = HighPass(ToPcm(clean_hp));
  return {std::move(clean_hp), std::move(clean_hp2), ToPcm(HighPass(ToPcm(noisy))), kind};
}

std::vector<Mixture> Mixtures(const std::vector<std::vector<float>>& talkers) {
  std::vector<Mixture> out;
  for (size_t t = 0; t < talkers.size(); ++t) {
    for (int kind = 0; kind < kNoiseKinds; ++kind) {
      const std::vector<float> noise = MakeNoise(kind, talkers[t].size(), 600 + kind + 10 * static_cast<unsigned>(t));
      for (double snr : bench::SmokeOr<std::vector<double>>({0.0, 5.0, 10.0}, {5.0}))
        out.push_back(MakeMixture(talkers[t], noise, snr, kind));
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
  double si_sdr_gain_db = 0;
  double kind_gain_db[kNoiseKinds] = {};
  double clean_si_sdr_db = 0;       // the lowest over the talkers
  double clean_si_sdr_mean_db = 0;  // their mean
  double rtf = 0;
};

Result Evaluate(const Suppressor& s, const std::vector<Mixture>& mixtures, const std::vector<Mixture>& clean) {
  Result r;
  r.clean_si_sdr_db = 1e9;
  double audio_seconds = 0;
  double cpu_seconds = 0;
  int kind_count[kNoiseKinds] = {};
  int noisy_count = 0;
  auto run = [&](const Mixture& m) {
    std::vector<int16_t> out = m.noisy_hp;
    cpu_seconds += bench::ProcessTimed(s, &out);
    audio_seconds += static_cast<double>(out.size()) / kRate;
    const std::vector<float>& ref = s.own_high_pass ? m.clean_hp2 : m.clean_hp;
    const size_t lag = BestLag(ref, out);
    return std::vector<float>(out.begin() + static_cast<long>(lag), out.end());
  };
  for (const Mixture& m : mixtures) {
    const std::vector<float> aligned = run(m);
    const std::vector<float>& ref = s.own_high_pass ? m.clean_hp2 : m.clean_hp;
    std::vector<float> noisy(m.noisy_hp.begin(), m.noisy_hp.end());
    // Both gains are measured against the input's own figure, each against
    // the reference the suppressor's output can match.
    const double gain = SegmentalSnr(ref, aligned) - SegmentalSnr(m.clean_hp, noisy);
    r.snr_gain_db += gain;
    r.si_sdr_gain_db += SiSdr(ref, aligned) - SiSdr(m.clean_hp, noisy);
    r.kind_gain_db[m.kind] += gain;
    ++kind_count[m.kind];
    ++noisy_count;
  }
  for (const Mixture& m : clean) {
    const double sdr = SiSdr(s.own_high_pass ? m.clean_hp2 : m.clean_hp, run(m));
    r.clean_si_sdr_db = std::min(r.clean_si_sdr_db, sdr);
    r.clean_si_sdr_mean_db += sdr / static_cast<double>(clean.size());
  }
  r.snr_gain_db /= std::max(1, noisy_count);
  r.si_sdr_gain_db /= std::max(1, noisy_count);
  for (int k = 0; k < kNoiseKinds; ++k) r.kind_gain_db[k] /= std::max(1, kind_count[k]);
  r.rtf = cpu_seconds / audio_seconds;
  return r;
}

// Seconds after a burst until the speech comes out as it does from a fresh
// instance: the start of the first 100 ms window from which on every window
// that carries speech is within 3 dB of the fresh run's.
double RecoverySeconds(const Suppressor& s, const std::vector<float>& burst, const std::vector<float>& speech) {
  std::vector<float> both(burst);
  both.insert(both.end(), speech.begin(), speech.end());
  std::vector<int16_t> after = ToPcm(both);
  std::vector<int16_t> fresh = ToPcm(speech);
  bench::ProcessTimed(s, &after);
  bench::ProcessTimed(s, &fresh);
  constexpr size_t kWindow = kRate / 10;
  const size_t windows = speech.size() / kWindow;
  std::vector<double> e_after(windows), e_fresh(windows);
  double top = 0;
  for (size_t w = 0; w < windows; ++w) {
    for (size_t i = 0; i < kWindow; ++i) {
      e_after[w] += std::pow(static_cast<double>(after[burst.size() + w * kWindow + i]), 2);
      e_fresh[w] += std::pow(static_cast<double>(fresh[w * kWindow + i]), 2);
    }
    top = std::max(top, e_fresh[w]);
  }
  size_t recovered = 0;
  for (size_t w = 0; w < windows; ++w) {
    if (e_fresh[w] < top * 1e-3) continue;  // a pause in the speech
    if (std::fabs(10 * std::log10((e_after[w] + 1) / (e_fresh[w] + 1))) > 3.0) recovered = w + 1;
  }
  return static_cast<double>(recovered * kWindow) / kRate;
}

constexpr double kBurstBelowDb[] = {10.0, 20.0, 30.0};

void BM_DenoiserComparison(benchmark::State& state) {
  const std::vector<Suppressor> suppressors = Suppressors();
  const std::vector<std::vector<float>> talkers = Talkers();
  const std::vector<Mixture> mixtures = Mixtures(talkers);
  std::vector<Mixture> clean;
  for (const std::vector<float>& t : talkers) clean.push_back(MakeMixture(t, {}, 0, -1));
  // 5 s of white noise well past full scale, clipped; then the first talker.
  std::mt19937 rng(11);
  std::normal_distribution<float> loud(0, 30000);
  std::vector<float> burst(kRate * bench::SmokeOr<size_t>(5, 1));
  for (float& v : burst) v = std::clamp(loud(rng), -32768.0f, 32767.0f);

  std::vector<Result> results(suppressors.size());
  std::vector<std::vector<double>> recovery(suppressors.size());
  for (auto _ : state) {
    for (size_t i = 0; i < suppressors.size(); ++i) {
      results[i] = Evaluate(suppressors[i], mixtures, clean);
      recovery[i].clear();
      for (double below : kBurstBelowDb) {
        std::vector<float> speech(talkers[0].begin() + kLeadIn, talkers[0].end());
        ScaleToRms(&speech, std::sqrt(Power(burst) / std::pow(10.0, below / 10)));
        recovery[i].push_back(RecoverySeconds(suppressors[i], burst, speech));
      }
    }
  }
  std::printf("\n%zu mixtures (%zu held-out talkers, %d noises, 0/5/10 dB SNR); clean: the talkers alone\n",
              mixtures.size(), talkers.size(), kNoiseKinds);
  std::printf("%-28s %9s %9s %13s", "suppressor", "segSNR+", "SI-SDR+", "clean min/avg");
  for (const char* k : kNoiseNames) std::printf(" %7s", k);
  for (double below : kBurstBelowDb) std::printf("  burst-%.0f", below);
  std::printf(" %8s\n", "% core");
  for (size_t i = 0; i < suppressors.size(); ++i) {
    const Result& r = results[i];
    std::printf("%-28s %9.2f %9.2f %6.2f/%6.2f", suppressors[i].name.c_str(), r.snr_gain_db, r.si_sdr_gain_db,
                r.clean_si_sdr_db, r.clean_si_sdr_mean_db);
    for (double g : r.kind_gain_db) std::printf(" %7.2f", g);
    for (double sec : recovery[i]) std::printf(" %8.1fs", sec);
    std::printf(" %8.2f\n", 100 * r.rtf);
  }
  for (size_t i = 1; i < suppressors.size(); ++i) {
    std::printf("ours / %s: segSNR gain %+.2f dB (", suppressors[i].name.c_str(),
                results[0].snr_gain_db - results[i].snr_gain_db);
    for (int k = 0; k < kNoiseKinds; ++k)
      std::printf("%s%s %+.2f", k ? ", " : "", kNoiseNames[k], results[0].kind_gain_db[k] - results[i].kind_gain_db[k]);
    std::printf("), SI-SDR gain %+.2f dB, time ratio %.2f\n", results[0].si_sdr_gain_db - results[i].si_sdr_gain_db,
                results[0].rtf / results[i].rtf);
  }
  const double lead = results[0].snr_gain_db - results[1].snr_gain_db;
  const double worst_recovery = *std::max_element(recovery[0].begin(), recovery[0].begin() + 2);
  std::printf("goal: segSNR gain >= speexdsp's + 1 dB: %+.2f dB, %s\n", lead, lead >= 1.0 ? "met" : "NOT met");
  std::printf("goal: clean speech SI-SDR >= 25 dB (every talker): %.2f dB, %s\n", results[0].clean_si_sdr_db,
              results[0].clean_si_sdr_db >= 25.0 ? "met" : "NOT met");
  std::printf("goal: back within 1 s after a burst (speech 10 and 20 dB below): %.1f s, %s\n", worst_recovery,
              worst_recovery <= 1.0 ? "met" : "NOT met");
  state.counters["ours_snr_gain_db"] = results[0].snr_gain_db;
  state.counters["speex_snr_gain_db"] = results[1].snr_gain_db;
  state.counters["webrtc_snr_gain_db"] = results[2].snr_gain_db;
  state.counters["ours_si_sdr_gain_db"] = results[0].si_sdr_gain_db;
  state.counters["ours_clean_si_sdr_db"] = results[0].clean_si_sdr_db;
  state.counters["speex_clean_si_sdr_db"] = results[1].clean_si_sdr_db;
  state.counters["ours_burst_recovery_s"] = worst_recovery;
  state.counters["ours_core_pct"] = 100 * results[0].rtf;
}
BENCHMARK(BM_DenoiserComparison)->Iterations(1)->Unit(benchmark::kMillisecond);

// Per-frame cost of each suppressor on a 5 dB mixture.
void BM_DenoiserFrame(benchmark::State& state) {
  static const std::vector<Mixture> mixtures = Mixtures({Talkers()[0]});
  const Suppressor s = Suppressors()[static_cast<size_t>(state.range(0))];
  bench::FrameCost(state, s, mixtures[1].noisy_hp);
}
BENCHMARK(BM_DenoiserFrame)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
