// Shared by the noise suppressor's and the denoiser's benchmarks: the
// suppressors they set side by side (speexdsp's preprocessor and
// webrtc-audio-processing's noise suppression as references), timing on this
// thread's CPU clock, and the per-frame cost loop.
#pragma once

#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <time.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/tools/VoiceTestSignals.h"

namespace zomirel::bench {

using FrameFn = std::function<void(int16_t* frame)>;  // processes 160 samples in place

struct Suppressor {
  std::string name;
  // Makes a fresh instance; returns its frame function and what keeps it alive.
  std::function<std::pair<FrameFn, std::shared_ptr<void>>()> make;
  // Whether its input passes a high-pass of its own first: its reference
  // then passes that filter too, so that the filter's phase shift at low
  // frequencies is not counted as residual noise.
  bool own_high_pass = false;
};

// speexdsp's preprocessor with denoising on, suppressing by `suppress_db`.
inline Suppressor SpeexSuppressor(std::string name, int suppress_db) {
  return {std::move(name), [suppress_db] {
            std::shared_ptr<SpeexPreprocessState> st(
                speex_preprocess_state_init(static_cast<int>(voice_test::kFrame), voice_test::kRate),
                speex_preprocess_state_destroy);
            int on = 1;
            int suppress = suppress_db;
            speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
            speex_preprocess_ctl(st.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
            FrameFn fn = [p = st.get()](int16_t* f) { speex_preprocess_run(p, f); };
            return std::make_pair(fn, std::static_pointer_cast<void>(st));
          }};
}

// webrtc-audio-processing's noise suppression alone, at `level`.
inline Suppressor WebRtcSuppressor(webrtc::NoiseSuppression::Level level) {
  return {"webrtc-audio-processing NS", [level] {
            std::shared_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
            apm->noise_suppression()->set_level(level);
            apm->noise_suppression()->Enable(true);
            auto frame = std::make_shared<webrtc::AudioFrame>();
            FrameFn fn = [apm, frame](int16_t* f) {
              frame->sample_rate_hz_ = voice_test::kRate;
              frame->num_channels_ = 1;
              frame->samples_per_channel_ = voice_test::kFrame;
              std::memcpy(frame->data_, f, voice_test::kFrame * sizeof(int16_t));
              apm->ProcessStream(frame.get());
              std::memcpy(f, frame->data_, voice_test::kFrame * sizeof(int16_t));
            };
            return std::make_pair(fn, std::static_pointer_cast<void>(apm));
          }};
}

// CPU time of this thread, so that other work on the machine does not count.
inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs a fresh instance of `s` over every whole frame of `pcm` in place;
// returns the CPU seconds it took.
inline double ProcessTimed(const Suppressor& s, std::vector<int16_t>* pcm) {
  auto [fn, keep] = s.make();
  const double t0 = ThreadCpuSeconds();
  for (size_t f = 0; f + voice_test::kFrame <= pcm->size(); f += voice_test::kFrame) fn(pcm->data() + f);
  return ThreadCpuSeconds() - t0;
}

// Cost of one 10 ms frame of `s`, the frames taken from `input` in turn
// (and from its start again once it runs out).
inline void FrameCost(benchmark::State& state, const Suppressor& s, const std::vector<int16_t>& input) {
  auto [fn, keep] = s.make();
  std::vector<int16_t> buf = input;
  size_t pos = 0;
  for (auto _ : state) {
    if (pos + voice_test::kFrame > buf.size()) {
      buf = input;
      pos = 0;
    }
    fn(buf.data() + pos);
    pos += voice_test::kFrame;
  }
  state.SetLabel(s.name);
  // 100 frames make one second of audio: CPU seconds per second of audio.
  state.counters["real_time_factor"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100.0,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace zomirel::bench
