// The echo canceller (auxiliary-filter delay, MDF post-filter) beside
// speexdsp's echo canceller (MDF, the same 1024-tap filter) and the mobile
// echo control of webrtc-audio-processing 0.3, on the same synthetic rooms:
// espeak-ng speech played into a generated room, picked up 40 to 200 ms
// later and 10 dB down, with and without a near talker. Prints ERLE after
// convergence and during the first 2 s, the near talker's loss under
// double talk, and CPU microseconds per 10 ms.
#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "modules/libAecmaec/AecmCore.h"
#include "modules/libAecmaec/AecmInst.h"
#include "modules/libAecmaec/AecmaecInst.h"
#include "modules/libAecmaec/EchoPostFilter.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"

namespace {

using namespace zomirel;

constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = 160;
constexpr int32_t kTaps = 1024;  // 16 partitions of 64
// Each room's length, the near talker's part at its end, the stretch before
// it over which converged ERLE is taken, and the start's stretch. A smoke run
// keeps every canceller on one short room.
const size_t kRoomSamples = bench::SmokeOr<size_t>(20 * kRate, 2 * kRate);
const size_t kTalkSamples = bench::SmokeOr<size_t>(5 * kRate, kRate / 2);
const size_t kConvergedSamples = bench::SmokeOr<size_t>(5 * kRate, kRate / 2);
const size_t kStartSamples = bench::SmokeOr<size_t>(2 * kRate, kRate / 2);
const std::vector<int32_t> kDelaysMs = bench::SmokeOr<std::vector<int32_t>>({40, 120, 200}, {40});

// One canceller: processes 10 ms of far and near, writes 10 ms of output.
using FrameFn = std::function<void(const int16_t* far, const int16_t* near, int16_t* out)>;

struct Canceller {
  std::string name;
  int32_t lag;  // output samples behind the input
  std::function<FrameFn(int32_t delay_ms)> make;
};

std::vector<Canceller> Cancellers() {
  std::vector<Canceller> list;
  list.push_back({"qumo echo canceller", 48, [](int32_t) -> FrameFn {
                    auto ctx = std::shared_ptr<AecmaecInst>(new AecmaecInst, [](AecmaecInst* c) {
                      Aecm_Free(c->aecm);
                      EchoPostFilter_Free(c->postFilter);
                      delete c;
                    });
                    Aecm_Create(&ctx->aecm, 0);
                    EchoPostFilter_Create(&ctx->postFilter);
                    EchoPostFilter_Init(ctx->postFilter, 64, 16, kRate);
                    Aecm_Init(ctx->aecm, kRate);
                    ctx->aecm->core->delaySourceMode = 1;
                    return [ctx](const int16_t* far, const int16_t* near, int16_t* out) {
                      int16_t echo[kFrame], ref[kFrame];
                      Aecm_BufferFarend(ctx->aecm, far, kFrame);
                      Aecm_Process(ctx.get(), near, out, kFrame, 0, echo, ref);
                    };
                  }});
  list.push_back({"speexdsp echo (MDF)", 0, [](int32_t) -> FrameFn {
                    std::shared_ptr<SpeexEchoState> st(speex_echo_state_init(kFrame, kTaps),
                                                       speex_echo_state_destroy);
                    int rate = kRate;
                    speex_echo_ctl(st.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
                    return [st](const int16_t* far, const int16_t* near, int16_t* out) {
                      speex_echo_cancellation(st.get(), near, far, out);
                    };
                  }});
  list.push_back({"webrtc-ap 0.3 AECM", 0, [](int32_t delay_ms) -> FrameFn {
                    std::shared_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
                    apm->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone);
                    apm->echo_control_mobile()->Enable(true);
                    auto frame = std::make_shared<webrtc::AudioFrame>();
                    return [apm, frame, delay_ms](const int16_t* far, const int16_t* near, int16_t* out) {
                      frame->sample_rate_hz_ = kRate;
                      frame->num_channels_ = 1;
                      frame->samples_per_channel_ = kFrame;
                      std::memcpy(frame->data_, far, kFrame * sizeof(int16_t));
                      apm->AnalyzeReverseStream(frame.get());
                      std::memcpy(frame->data_, near, kFrame * sizeof(int16_t));
                      // The peer is told the true delay: its best case.
                      apm->set_stream_delay_ms(delay_ms);
                      apm->ProcessStream(frame.get());
                      std::memcpy(out, frame->data_, kFrame * sizeof(int16_t));
                    };
                  }});
  return list;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Room {
  int32_t delay_ms;
  std::vector<int16_t> far, near, talk;  // talk: the near talker alone (may be all zero)
};

struct Score {
  double erle_converged = 0, erle_start = 0, loss = 0, us_per_10ms = 0;
};

Score Run(const Canceller& c, const Room& room) {
  FrameFn fn = c.make(room.delay_ms);
  const size_t n = room.near.size() / kFrame * kFrame;
  std::vector<int16_t> out(n, 0);
  const double t0 = ThreadCpuSeconds();
  for (size_t f = 0; f + kFrame <= n; f += kFrame) fn(&room.far[f], &room.near[f], &out[f]);
  const double seconds = ThreadCpuSeconds() - t0;
  Score s;
  std::vector<int16_t> aligned(out.begin() + c.lag, out.end());
  aligned.resize(n, 0);
  const size_t talk_from = n - kTalkSamples;
  // Converged: the stretch before the near talker; start: the first one.
  s.erle_converged = test::ErleDb(room.near, aligned, talk_from - kConvergedSamples, talk_from);
  s.erle_start = test::ErleDb(room.near, aligned, room.delay_ms * kRate / 1000, kStartSamples);
  s.loss = test::SpeechLossDb(room.talk, out, static_cast<size_t>(c.lag), talk_from, n - c.lag);
  s.us_per_10ms = seconds * 1e6 / static_cast<double>(n / kFrame);
  return s;
}

std::vector<int16_t> Repeat(const std::vector<int16_t>& s, size_t n) {
  std::vector<int16_t> out(n, 0);
  for (size_t i = 0; i < n && !s.empty(); ++i) out[i] = s[i % s.size()];
  return out;
}

}  // namespace

int main() {
  const size_t n = kRoomSamples;
  std::vector<int16_t> far_speech, near_speech;
  std::string error;
  if (!test::SpeechS16("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall. "
                       "Please call Stella and ask her to bring these things with her from the store.",
                       kRate, &far_speech, &error) ||
      !test::SpeechS16("Seven small boats drift slowly toward the harbour at dawn.", kRate, &near_speech, &error)) {
    std::fprintf(stderr, "espeak-ng: %s\n", error.c_str());
    return 1;
  }
  const auto far = Repeat(far_speech, n);
  std::vector<int16_t> talk(n, 0);
  for (size_t i = 0; i < kTalkSamples * 4 / 5 && i < near_speech.size(); ++i) {
    talk[n - kTalkSamples + i] = static_cast<int16_t>(near_speech[i] / 3);
  }
  const auto cancellers = Cancellers();
  std::printf("%-22s %6s %12s %12s %14s %12s\n", "canceller", "delay", "ERLE conv", "ERLE 0-2 s",
              "talker loss", "us/10 ms");
  std::vector<double> sum_erle(cancellers.size(), 0.0);
  int rooms = 0;
  for (int32_t delay_ms : kDelaysMs) {
    Room room;
    room.delay_ms = delay_ms;
    room.far = far;
    room.talk = talk;
    const auto echo = test::RoomEcho(far, test::RoomImpulseResponse(30 + delay_ms, kRate, 480, 100),
                                     delay_ms * kRate / 1000, -10);
    room.near = test::MixS16({echo, talk, test::NoiseS16(7, 1, 30, static_cast<int32_t>(n))});
    ++rooms;
    for (size_t i = 0; i < cancellers.size(); ++i) {
      const Score s = Run(cancellers[i], room);
      sum_erle[i] += s.erle_converged;
      std::printf("%-22s %4d ms %9.1f dB %9.1f dB %11.1f dB %12.1f\n", cancellers[i].name.c_str(), delay_ms,
                  s.erle_converged, s.erle_start, s.loss, s.us_per_10ms);
    }
  }
  std::printf("\nmean converged ERLE:");
  for (size_t i = 0; i < cancellers.size(); ++i) {
    std::printf("  %s %.1f dB", cancellers[i].name.c_str(), sum_erle[i] / rooms);
  }
  const double best_peer = std::max(sum_erle[1], sum_erle[2]) / rooms;
  std::printf("\nours - better peer: %+.1f dB (ratio of residual echo energy %.2f)\n", sum_erle[0] / rooms - best_peer,
              std::pow(10.0, (best_peer - sum_erle[0] / rooms) / 10.0));
  return 0;
}
