// The echo-cancellation and noise-suppression front end, end to end through
// its public calls, beside webrtc-audio-processing 0.3's full chain (echo
// cancellation or mobile echo control, then noise suppression) on the same
// signals. espeak-ng speech is played into the tests' synthetic room and
// picked up 40, 120 or 200 ms later, 10 dB down, at 16 kHz and 48 kHz
// capture; the near end adds noise and a near talker. Prints per chain:
// ERLE with echo cancellation on and off (off: the suppressor alone), the
// near talker's loss under double talk, the segmental SNR gain on noisy
// near speech, and CPU microseconds per 10 ms.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "modules/libAecmaec/Aecm_aec.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace {

using namespace zomirel;

// The front end's instance type: the only line to change if it is renamed.
using FrontEnd = AecmaecInst;

// A smoke run keeps every chain, rate and table, on a second of audio.
const int32_t kLengthMs = bench::SmokeOr(16000, 1000);
const int32_t kTalkMs = bench::SmokeOr(5000, 500);  // the near talker speaks in the last 5 s
const int32_t kErleMs = bench::SmokeOr(5000, 500);  // ERLE over the echo alone before the talker
const std::vector<int32_t> kDelaysMs = bench::SmokeOr<std::vector<int32_t>>({40, 120, 200}, {40});
// Outputs are aligned by correlation over this much of the talker.
const int32_t kLagSpanMs = bench::SmokeOr(2000, 20);
const int32_t kNoiseMs = bench::SmokeOr(6000, 1000);   // the least length of the noise table's signals
const int32_t kSettleMs = bench::SmokeOr(2000, 500);  // the suppressor's noise estimate settles first

size_t Samples(int32_t ms, int32_t rate) { return static_cast<size_t>(rate) * static_cast<size_t>(ms) / 1000; }

enum class Chain { kOursOn, kOursOff, kWebrtcAec, kWebrtcAecm, kWebrtcNsOnly };

const char* ChainName(Chain c) {
  switch (c) {
    case Chain::kOursOn: return "qumo front end, AEC on";
    case Chain::kOursOff: return "qumo front end, AEC off";
    case Chain::kWebrtcAec: return "webrtc-ap 0.3 AEC+NS";
    case Chain::kWebrtcAecm: return "webrtc-ap 0.3 AECM+NS";
    case Chain::kWebrtcNsOnly: return "webrtc-ap 0.3 NS only";
  }
  return "";
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Output {
  bool ok = false;
  std::vector<int16_t> out;
  double us_per_10ms = 0;
};

struct FrontEndDeleter {
  void operator()(FrontEnd* fe) const { Aecmaec_Free(fe); }
};

// Ours: 20 ms calls (the far end first), the true delay handed in as the
// device layer would.
Output RunOurs(bool aec_on, bool ns_on, int32_t rate, int32_t delay_ms, const std::vector<int16_t>& far,
               const std::vector<int16_t>& near) {
  Output r;
  int32_t error = 0;
  std::unique_ptr<FrontEnd, FrontEndDeleter> fe(Aecmaec_Create(&error, 0));
  if (fe == nullptr || Aecmaec_Set_SampleRates(fe.get(), rate, rate, rate, 1, 1) != 0) {
    std::fprintf(stderr, "front end: create or rates failed (%d)\n", error);
    return r;
  }
  if (!aec_on && Aecmaec_Set_AecMode(fe.get(), 1) != 0) return r;
  const int32_t frame = rate / 50;
  const size_t n = near.size() / frame * frame;
  r.out.assign(n, 0);
  const double t0 = ThreadCpuSeconds();
  for (size_t f = 0; f < n; f += frame) {
    int32_t count = 0, voice = 0;
    if (Aecmaec_Process_Farend(fe.get(), &far[f], static_cast<int16_t>(frame)) < 0 ||
        Aecmaec_Process(fe.get(), &near[f], static_cast<int16_t>(frame), &r.out[f], &count,
                        static_cast<int16_t>(delay_ms), &voice, 1, ns_on ? 1 : 0) != 0 ||
        count != frame) {
      std::fprintf(stderr, "front end: call failed at sample %zu\n", f);
      return r;
    }
  }
  r.us_per_10ms = (ThreadCpuSeconds() - t0) * 1e6 / static_cast<double>(n / (rate / 100));
  r.ok = true;
  return r;
}

// The reference: 10 ms frames through one AudioProcessing with noise
// suppression (high, unless `ns_on` is false) and, per chain, its echo
// canceller, told the true delay.
Output RunWebrtc(Chain chain, bool ns_on, int32_t rate, int32_t delay_ms, const std::vector<int16_t>& far,
                 const std::vector<int16_t>& near) {
  Output r;
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  if (chain == Chain::kWebrtcAec) {
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->Enable(true);
  } else if (chain == Chain::kWebrtcAecm) {
    apm->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone);
    apm->echo_control_mobile()->Enable(true);
  }
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(ns_on);
  // Its float interface: the 16-bit frames take only 8, 16 and 32 kHz on the
  // far end.
  const int32_t step = rate / 100;
  const size_t n = near.size() / step * step;
  r.out.assign(n, 0);
  std::vector<float> far_f(static_cast<size_t>(step)), near_f(far_f.size()), out_f(far_f.size());
  const float* far_ch[1] = {far_f.data()};
  const float* near_ch[1] = {near_f.data()};
  float* out_ch[1] = {out_f.data()};
  constexpr auto kMono = webrtc::AudioProcessing::kMono;
  const double t0 = ThreadCpuSeconds();
  for (size_t f = 0; f < n; f += step) {
    for (int32_t i = 0; i < step; ++i) {
      far_f[i] = static_cast<float>(far[f + i]) / 32768.0f;
      near_f[i] = static_cast<float>(near[f + i]) / 32768.0f;
    }
    if (apm->AnalyzeReverseStream(far_ch, static_cast<size_t>(step), rate, kMono) != 0) return r;
    apm->set_stream_delay_ms(delay_ms);
    if (apm->ProcessStream(near_ch, static_cast<size_t>(step), rate, kMono, rate, kMono, out_ch) != 0) return r;
    for (int32_t i = 0; i < step; ++i) {
      const float v = std::round(out_f[i] * 32768.0f);
      r.out[f + i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
  r.us_per_10ms = (ThreadCpuSeconds() - t0) * 1e6 / static_cast<double>(n / step);
  r.ok = true;
  return r;
}

Output Run(Chain c, int32_t rate, int32_t delay_ms, const std::vector<int16_t>& far,
           const std::vector<int16_t>& near, bool ns_on = true) {
  if (c == Chain::kOursOn || c == Chain::kOursOff) {
    return RunOurs(c == Chain::kOursOn, ns_on, rate, delay_ms, far, near);
  }
  return RunWebrtc(c, ns_on, rate, delay_ms, far, near);
}

// Mean over 20 ms frames where the talker is active of 10 log10(clean
// energy / error energy), each frame held to [-10, 35] dB. `out` is aligned
// to `clean` by `lag`.
double SegmentalSnrDb(const std::vector<int16_t>& clean, const std::vector<int16_t>& out, size_t lag, size_t from,
                      size_t to, int32_t rate) {
  const size_t frame = static_cast<size_t>(rate / 50);
  double top = 0;
  std::vector<double> energy;
  for (size_t f = from; f + frame <= to; f += frame) {
    double e = 0;
    for (size_t i = f; i < f + frame; ++i) e += static_cast<double>(clean[i]) * clean[i];
    energy.push_back(e);
    top = std::max(top, e);
  }
  double sum = 0;
  int count = 0;
  size_t k = 0;
  for (size_t f = from; f + frame <= to; f += frame, ++k) {
    if (energy[k] < top * 1e-3 || f + lag + frame > out.size()) continue;
    double err = 0;
    for (size_t i = f; i < f + frame; ++i) {
      const double d = static_cast<double>(out[i + lag]) - clean[i];
      err += d * d;
    }
    sum += std::clamp(10 * std::log10((energy[k] + 1e-9) / (err + 1e-9)), -10.0, 35.0);
    ++count;
  }
  return count ? sum / count : 0.0;
}

std::vector<int16_t> Repeat(const std::vector<int16_t>& s, size_t n) {
  std::vector<int16_t> out(n, 0);
  for (size_t i = 0; i < n && !s.empty(); ++i) out[i] = s[i % s.size()];
  return out;
}

struct Speech {
  std::vector<int16_t> far, near;
};

bool MakeSpeech(int32_t rate, Speech* s) {
  std::string error;
  if (!test::SpeechS16("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall. "
                       "Please call Stella and ask her to bring these things with her from the store.",
                       rate, &s->far, &error) ||
      !test::SpeechS16("Seven small boats drift slowly toward the harbour at dawn, and the old keeper "
                       "lights the lamp once more.",
                       rate, &s->near, &error)) {
    std::fprintf(stderr, "espeak-ng: %s\n", error.c_str());
    return false;
  }
  if (bench::Smoke()) s->near.resize(std::min(s->near.size(), Samples(kTalkMs, rate)));
  return true;
}

const Chain kChains[] = {Chain::kOursOn, Chain::kOursOff, Chain::kWebrtcAec, Chain::kWebrtcAecm,
                         Chain::kWebrtcNsOnly};

// Echo rooms: ERLE over the 5 s before the talker (after 6 s of
// convergence), with quiet (amplitude 30) or noisy (amplitude 600) near
// ends, and the talker's loss under double talk.
void EchoTables(int32_t rate, const Speech& speech, double* erle_sum) {
  const size_t n = Samples(kLengthMs, rate);
  const size_t talk_from = n - Samples(kTalkMs, rate);
  const size_t erle_from = talk_from - Samples(kErleMs, rate);
  const auto far = Repeat(speech.far, n);
  std::vector<int16_t> talk(n, 0);
  for (size_t i = 0; talk_from + i < n && i < speech.near.size(); ++i) {
    talk[talk_from + i] = static_cast<int16_t>(speech.near[i] / 3);
  }
  const auto quiet = test::NoiseS16(7, 1, 30, static_cast<int32_t>(n));
  const auto noisy = test::NoiseS16(8, 1, 600, static_cast<int32_t>(n));
  std::printf("\n%d Hz capture: ERLE dB over the 5 s of echo alone (quiet | noisy near end | quiet with the "
              "suppressor off; above 150 dB the output is digital silence), talker loss dB under double talk, us per 10 ms "
              "(least of three runs)\n",
              rate);
  std::printf("%-26s %6s %8s %8s %8s %8s %10s\n", "chain", "delay", "quiet", "noisy", "NS off", "loss",
              "us/10 ms");
  for (int32_t delay_ms : kDelaysMs) {
    const auto echo = test::RoomEcho(far, test::RoomImpulseResponse(30 + delay_ms, rate, rate * 30 / 1000, 100),
                                     delay_ms * rate / 1000, -10);
    const auto near_quiet = test::MixS16({echo, quiet});
    const auto near_noisy = test::MixS16({echo, noisy});
    const auto near_talk = test::MixS16({echo, talk, quiet});
    for (size_t ci = 0; ci < std::size(kChains); ++ci) {
      const Chain c = kChains[ci];
      const Output a = Run(c, rate, delay_ms, far, near_quiet);
      if (!a.ok) {
        std::printf("%-26s %3d ms   not available at this rate\n", ChainName(c), delay_ms);
        continue;
      }
      const Output b = Run(c, rate, delay_ms, far, near_noisy);
      const Output d = Run(c, rate, delay_ms, far, near_talk);
      const Output e = Run(c, rate, delay_ms, far, near_quiet, false);
      const double erle_quiet = test::ErleDb(near_quiet, a.out, erle_from, talk_from);
      const double erle_noisy = test::ErleDb(near_noisy, b.out, erle_from, talk_from);
      const double erle_bare = test::ErleDb(near_quiet, e.out, erle_from, talk_from);
      double loss = 0;
      if (d.ok) {
        const int32_t lag = test::BestLag(&talk[talk_from], Samples(kLagSpanMs, rate), &d.out[talk_from],
                                          d.out.size() - talk_from, rate / 20);
        loss = test::SpeechLossDb(talk, d.out, static_cast<size_t>(lag), talk_from, n - lag);
      }
      erle_sum[ci] += erle_quiet;
      std::printf("%-26s %3d ms %8.1f %8.1f %8.1f %8.1f %10.1f\n", ChainName(c), delay_ms, erle_quiet, erle_noisy,
                  erle_bare, loss, std::min({a.us_per_10ms, b.us_per_10ms, d.us_per_10ms}));
    }
  }
}

// Noise reduction: the near talker alone (no far end) in white noise at
// three levels; segmental SNR of the output minus that of the input. The
// first figure takes the talker as the reference; the second the talker
// through the same chain with its suppressor off, so that a phase the chain
// gives all speech (the 32 kHz band split around the canceller is an
// all-pass) or its resampling is not counted as noise.
void NoiseTable(int32_t rate, const Speech& speech) {
  const size_t n =
      std::max(speech.near.size() + static_cast<size_t>(rate), Samples(kNoiseMs, rate));
  std::vector<int16_t> clean(n, 0);
  const size_t from = Samples(kSettleMs, rate);
  for (size_t i = 0; from + i < n && i < speech.near.size(); ++i) clean[from + i] = speech.near[i];
  const std::vector<int16_t> silence(n, 0);
  std::printf("\n%d Hz capture: segmental SNR gain dB on noisy near speech, against the talker / against the "
              "talker through the chain with its suppressor off (input seg. SNR in brackets)\n",
              rate);
  std::printf("%-26s", "chain");
  const std::vector<int16_t> amplitudes = bench::SmokeOr<std::vector<int16_t>>({300, 1000, 3000}, {1000});
  std::vector<std::vector<int16_t>> noisy;
  std::vector<double> input_snr;
  for (int16_t a : amplitudes) {
    noisy.push_back(test::MixS16({clean, test::NoiseS16(11 + a, 1, a, static_cast<int32_t>(n))}));
    input_snr.push_back(SegmentalSnrDb(clean, noisy.back(), 0, from, n, rate));
    std::printf("      noise %4d (%5.1f)", a, input_snr.back());
  }
  std::printf("\n");
  for (Chain c : kChains) {
    std::printf("%-26s", ChainName(c));
    const Output alone = Run(c, rate, 0, silence, clean, false);
    for (size_t k = 0; k < noisy.size(); ++k) {
      const Output o = Run(c, rate, 0, silence, noisy[k]);
      if (!o.ok || !alone.ok) {
        std::printf(" %22s", "n/a");
        continue;
      }
      const int32_t lag = test::BestLag(&clean[from], Samples(kLagSpanMs, rate), &o.out[from],
                                        o.out.size() - from, rate / 20);
      const double gain = SegmentalSnrDb(clean, o.out, static_cast<size_t>(lag), from, n - lag, rate) - input_snr[k];
      const int32_t lag_alone = test::BestLag(&alone.out[from], Samples(kLagSpanMs, rate), &o.out[from],
                                              o.out.size() - from, rate / 20);
      const double matched =
          SegmentalSnrDb(alone.out, o.out, static_cast<size_t>(lag_alone), from, n - lag_alone, rate) - input_snr[k];
      std::printf(" %10.1f / %9.1f", gain, matched);
    }
    std::printf("\n");
  }
}

}  // namespace

int main() {
  for (int32_t rate : {16000, 48000}) {
    Speech speech;
    if (!MakeSpeech(rate, &speech)) return 1;
    double erle_sum[std::size(kChains)] = {};
    EchoTables(rate, speech, erle_sum);
    const double delays = static_cast<double>(kDelaysMs.size());
    std::printf("mean ERLE (quiet), ours AEC on - off: %+.1f dB; ours - webrtc AEC+NS: %+.1f dB (ratio of residual "
                "echo energy %.2f)\n",
                (erle_sum[0] - erle_sum[1]) / delays, (erle_sum[0] - erle_sum[2]) / delays,
                std::pow(10.0, (erle_sum[2] - erle_sum[0]) / (10 * delays)));
    NoiseTable(rate, speech);
  }
  return 0;
}
