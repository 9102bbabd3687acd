// The echo canceller (auxiliary-filter delay, MDF post-filter) beside
// speexdsp's echo canceller (MDF, the same 1024-tap filter) and the mobile
// echo control of webrtc-audio-processing 0.3, on the same synthetic rooms:
// espeak-ng speech played into a generated room, picked up 40 to 200 ms
// later and 10 dB down, with and without a near talker. Prints ERLE after
// convergence and during the first 2 s, the near talker's loss under
// double talk, and CPU microseconds per 10 ms.
//
// Then the whole front end (canceller, echo decision and suppressor, as the
// device layer configures it) beside webrtc-audio-processing's AEC with its
// noise suppression, in rooms of 40, 120 and 250 ms delay with
// reverberation times of 0.2 and 0.5 s, and through a change of room
// (40 ms / 0.2 s to 120 ms / 0.5 s) in the middle of a call: ERLE after
// convergence and in the first 2 s, the share of echo-only 10 ms frames
// that come out as digital silence, how long ERLE takes to be back above
// 20 dB after the change, and how much of a near talker is kept while the
// far end talks too (with the far end silent, and from the call's first
// second, before the canceller knows the room), so that a suppressor that
// buys ERLE with the near talker shows.
#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSmoke.h"
#include "modules/libAecmaec/Aecm_aec.h"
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

// A front end fed 20 ms of far and near per call with the room's delay
// (which a chain may ignore); writes 20 ms of output.
using CallFn = std::function<void(const int16_t* far, const int16_t* near, int16_t* out, int32_t delay_ms)>;
constexpr int32_t kCall = 2 * kFrame;

struct FrontEndChain {
  std::string name;
  std::function<CallFn()> make;
};

std::vector<FrontEndChain> FrontEndChains() {
  std::vector<FrontEndChain> list;
  // Told the room's delay, as webrtc is; and told none, as the device layer
  // calls it today, which leaves the canceller to find the delay itself.
  for (const bool told : {true, false}) {
    list.push_back({told ? "qumo front end AEC+NS" : "qumo, delay not told", [told]() -> CallFn {
                      int32_t error = 0;
                      std::shared_ptr<AecmaecInst> fe(Aecmaec_Create(&error, 0), Aecmaec_Free);
                      // As the device layer sets it up: wide band, delay from the auxiliary filter.
                      if (fe == nullptr || Aecmaec_Set_SampleRates(fe.get(), kRate, kRate, kRate, 1, 1) != 0) {
                        return nullptr;
                      }
                      return [fe, told](const int16_t* far, const int16_t* near, int16_t* out, int32_t delay_ms) {
                        int32_t count = 0, voice = 0;
                        Aecmaec_Process_Farend(fe.get(), far, kCall);
                        const auto told_ms = static_cast<int16_t>(told ? delay_ms : 0);
                        if (Aecmaec_Process(fe.get(), near, kCall, out, &count, told_ms, &voice, 1, 1) != 0) {
                          std::memset(out, 0, kCall * sizeof(int16_t));
                        }
                      };
                    }});
  }
  list.push_back({"webrtc-ap 0.3 AEC+NS", []() -> CallFn {
                    std::shared_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
                    apm->echo_cancellation()->enable_drift_compensation(false);
                    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
                    apm->echo_cancellation()->Enable(true);
                    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
                    apm->noise_suppression()->Enable(true);
                    auto frame = std::make_shared<webrtc::AudioFrame>();
                    return [apm, frame](const int16_t* far, const int16_t* near, int16_t* out, int32_t delay_ms) {
                      for (int32_t half = 0; half < 2; ++half) {
                        frame->sample_rate_hz_ = kRate;
                        frame->num_channels_ = 1;
                        frame->samples_per_channel_ = kFrame;
                        std::memcpy(frame->data_, far + half * kFrame, kFrame * sizeof(int16_t));
                        apm->AnalyzeReverseStream(frame.get());
                        std::memcpy(frame->data_, near + half * kFrame, kFrame * sizeof(int16_t));
                        // The true delay: its best case.
                        apm->set_stream_delay_ms(delay_ms);
                        apm->ProcessStream(frame.get());
                        std::memcpy(out + half * kFrame, frame->data_, kFrame * sizeof(int16_t));
                      }
                    };
                  }});
  return list;
}

// Runs `near` through a fresh chain; `delay_at(sample)` is the delay the
// chain is told for the call starting there.
std::vector<int16_t> RunFrontEnd(const FrontEndChain& chain, const std::vector<int16_t>& far,
                                 const std::vector<int16_t>& near, const std::function<int32_t(size_t)>& delay_at) {
  CallFn fn = chain.make();
  const size_t n = near.size() / kCall * kCall;
  std::vector<int16_t> out(n, 0);
  if (!fn) return out;
  for (size_t f = 0; f < n; f += kCall) fn(&far[f], &near[f], &out[f], delay_at(f));
  return out;
}

// Share of the 10 ms frames in [from, to) that carry echo (the echo alone
// is 20 dB above the near end's noise) and come out all zero.
double SilentShare(const std::vector<int16_t>& echo, const std::vector<int16_t>& out, size_t from, size_t to,
                   double noise_energy) {
  int frames = 0, silent = 0;
  for (size_t f = from; f + kFrame <= to && f + kFrame <= out.size(); f += kFrame) {
    double e = 0;
    bool zero = true;
    for (size_t i = f; i < f + kFrame; ++i) {
      e += static_cast<double>(echo[i]) * echo[i];
      zero = zero && out[i] == 0;
    }
    if (e / kFrame < 100 * noise_energy) continue;
    ++frames;
    silent += zero ? 1 : 0;
  }
  return frames ? 100.0 * silent / frames : 0.0;
}

std::vector<int16_t> RoomOf(const std::vector<int16_t>& far, int32_t delay_ms, int32_t rt_ms, uint32_t seed) {
  // The response runs until its tail is 60 dB down.
  return test::RoomEcho(far, test::RoomImpulseResponse(seed, kRate, rt_ms * kRate / 1000, rt_ms), delay_ms * kRate / 1000,
                        -10);
}

constexpr int16_t kNoiseAmplitude = 30;
const size_t kRoomTableSamples = bench::SmokeOr<size_t>(12 * kRate, kRate);
const size_t kRoomConvergedSamples = bench::SmokeOr<size_t>(4 * kRate, kRate / 4);
const std::vector<int32_t> kRoomDelaysMs = bench::SmokeOr<std::vector<int32_t>>({40, 120, 250}, {120});
const std::vector<int32_t> kRoomRtMs = bench::SmokeOr<std::vector<int32_t>>({200, 500}, {500});
// The change of room: before and after, and the windows ERLE is followed in.
const size_t kChangeAt = bench::SmokeOr<size_t>(10 * kRate, kRate / 2);
const size_t kAfterChange = bench::SmokeOr<size_t>(10 * kRate, kRate / 2);
const size_t kWindow = kRate / 2;

void RoomTable(const std::vector<int16_t>& far_speech) {
  const auto chains = FrontEndChains();
  const size_t n = kRoomTableSamples;
  const auto far = Repeat(far_speech, n);
  const auto noise = test::NoiseS16(17, 1, kNoiseAmplitude, static_cast<int32_t>(n));
  const double noise_energy = kNoiseAmplitude * kNoiseAmplitude / 3.0;
  std::printf("\nFront ends in rooms (16 kHz, echo 10 dB below the far end, quiet near end): ERLE dB over the last "
              "%zu s (converged) and over the first 2 s, %% of echo-only 10 ms frames output as digital silence\n",
              kRoomConvergedSamples / kRate);
  std::printf("%-24s %6s %6s %10s %10s %9s\n", "chain", "delay", "RT", "converged", "0-2 s", "silent");
  std::vector<std::vector<double>> conv(chains.size()), start(chains.size());
  for (int32_t rt : kRoomRtMs) {
    for (int32_t delay : kRoomDelaysMs) {
      const auto echo = RoomOf(far, delay, rt, static_cast<uint32_t>(delay + rt));
      const auto near = test::MixS16({echo, noise});
      for (size_t c = 0; c < chains.size(); ++c) {
        const auto out = RunFrontEnd(chains[c], far, near, [delay](size_t) { return delay; });
        const double converged = test::ErleDb(near, out, n - kRoomConvergedSamples, n);
        const double first = test::ErleDb(near, out, delay * kRate / 1000, std::min<size_t>(2 * kRate, n));
        conv[c].push_back(converged);
        start[c].push_back(first);
        std::printf("%-24s %3d ms %4.1f s %10.1f %10.1f %8.1f%%\n", chains[c].name.c_str(), delay, rt / 1000.0, converged,
                    first, SilentShare(echo, out, n - kRoomConvergedSamples, n, noise_energy));
      }
    }
  }
  // Goals: with 0.5 s reverberation within 3 dB of webrtc converged; in the
  // first 2 s at 120 and 250 ms within 6 dB.
  size_t k = 0;
  for (int32_t rt : kRoomRtMs) {
    for (int32_t delay : kRoomDelaysMs) {
      const double dc = conv[0][k] - conv[2][k], ds = start[0][k] - start[2][k];
      std::printf("ours - webrtc, %3d ms / %.1f s: converged %+6.1f dB%s, first 2 s %+6.1f dB%s; not told the delay: "
                  "%+6.1f, %+6.1f dB\n",
                  delay, rt / 1000.0, dc, rt == 500 ? (dc >= -3 ? " (goal >= -3: met)" : " (goal >= -3: not met)") : "",
                  ds, delay >= 120 ? (ds >= -6 ? " (goal >= -6: met)" : " (goal >= -6: not met)") : "",
                  conv[1][k] - conv[2][k], start[1][k] - start[2][k]);
      ++k;
    }
  }
}

void RoomChange(const std::vector<int16_t>& far_speech) {
  const auto chains = FrontEndChains();
  const size_t n = kChangeAt + kAfterChange;
  const auto far = Repeat(far_speech, n);
  const auto before = RoomOf(far, 40, 200, 240);
  const auto after = RoomOf(far, 120, 500, 620);
  std::vector<int16_t> echo(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(kChangeAt));
  echo.insert(echo.end(), after.begin() + static_cast<std::ptrdiff_t>(kChangeAt), after.end());
  const auto near = test::MixS16({echo, test::NoiseS16(19, 1, kNoiseAmplitude, static_cast<int32_t>(n))});
  std::printf("\nChange of room at %zu s, 40 ms / 0.2 s to 120 ms / 0.5 s: ERLE dB per 0.5 s after it, and the time from "
              "which every later window stays above 20 dB (goal <= 3 s)\n",
              kChangeAt / kRate);
  for (const auto& chain : chains) {
    const auto out =
        RunFrontEnd(chain, far, near, [](size_t at) { return at < kChangeAt ? 40 : 120; });
    std::vector<double> windows;
    for (size_t w = kChangeAt; w + kWindow <= n; w += kWindow) windows.push_back(test::ErleDb(near, out, w, w + kWindow));
    size_t recovered = windows.size();
    while (recovered > 0 && windows[recovered - 1] > 20.0) --recovered;
    std::printf("%-24s before %5.1f |", chain.name.c_str(), test::ErleDb(near, out, kChangeAt - 4 * kWindow, kChangeAt));
    for (size_t i = 0; i < windows.size() && i < 40; ++i) std::printf(" %5.1f", windows[i]);
    if (recovered < windows.size()) {
      const double seconds = static_cast<double>(recovered * kWindow) / kRate;
      std::printf(" | above 20 dB from %.1f s%s\n", seconds, seconds <= 3.0 ? " (met)" : " (not met)");
    } else {
      std::printf(" | not back above 20 dB\n");
    }
  }
}

// Level of `speech` kept in `out`, in dB (0: all of it), at the lag within
// 0..40 ms where `out` follows it best.
double KeptDb(const std::vector<int16_t>& speech, const std::vector<int16_t>& out, size_t from, size_t to) {
  constexpr size_t kMaxLag = 640, kCoarse = 16;
  size_t best_lag = 0;
  double best = 120.0;
  for (size_t lag = 0; lag <= kMaxLag; lag += kCoarse) {
    const double loss = test::SpeechLossDb(speech, out, lag, from, to);
    if (loss < best) {
      best = loss;
      best_lag = lag;
    }
  }
  for (size_t lag = best_lag > kCoarse ? best_lag - kCoarse : 0; lag <= best_lag + kCoarse; ++lag) {
    best = std::min(best, test::SpeechLossDb(speech, out, lag, from, to));
  }
  return -best;
}

const size_t kTalkFrom = bench::SmokeOr<size_t>(6 * kRate, kRate);
const size_t kTalkTo = bench::SmokeOr<size_t>(12 * kRate, 2 * kRate);

void DoubleTalk(const std::vector<int16_t>& far_speech, const std::vector<int16_t>& near_speech) {
  const auto chains = FrontEndChains();
  const size_t n = kTalkTo;
  const auto far = Repeat(far_speech, n);
  std::vector<int16_t> talk(n, 0);
  // The near talker as loud as the echo (both about 10 dB below the far end).
  for (size_t i = kTalkFrom; i < n; ++i) {
    talk[i] = static_cast<int16_t>(near_speech[(i - kTalkFrom) % near_speech.size()] / 3);
  }
  // The same talker over the call's first 2 s, while the canceller has
  // yet to learn the room.
  std::vector<int16_t> talk_start(n, 0);
  for (size_t i = 0; i < kStartSamples && i < n; ++i) {
    talk_start[i] = static_cast<int16_t>(near_speech[i % near_speech.size()] / 3);
  }
  const auto noise = test::NoiseS16(23, 1, kNoiseAmplitude, static_cast<int32_t>(n));
  const std::vector<int16_t> silent(n, 0);
  std::printf("\nDouble talk: a near talker as loud as the echo from %zu s on, while the far end talks; dB of the "
              "talker kept (0 = all), with the far end silent, and over the call's first %zu s while the far end "
              "talks\n",
              kTalkFrom / kRate, kStartSamples / kRate);
  std::printf("%-24s %6s %6s %12s %12s %12s\n", "chain", "delay", "RT", "double talk", "talker alone", "at start");
  std::vector<std::pair<int32_t, int32_t>> rooms = bench::SmokeOr<std::vector<std::pair<int32_t, int32_t>>>(
      {{40, 200}, {120, 200}, {120, 500}, {250, 500}}, {{120, 500}});
  for (const auto& room : rooms) {
    const int32_t delay = room.first, rt = room.second;
    const auto echo = RoomOf(far, delay, rt, static_cast<uint32_t>(delay + rt + 1));
    const auto near = test::MixS16({echo, talk, noise});
    const auto alone = test::MixS16({talk, noise});
    const auto near_start = test::MixS16({echo, talk_start, noise});
    for (const auto& chain : chains) {
      const auto out = RunFrontEnd(chain, far, near, [delay](size_t) { return delay; });
      const auto out_alone = RunFrontEnd(chain, silent, alone, [delay](size_t) { return delay; });
      const auto out_start = RunFrontEnd(chain, far, near_start, [delay](size_t) { return delay; });
      std::printf("%-24s %3d ms %4.1f s %9.1f dB %9.1f dB %9.1f dB\n", chain.name.c_str(), delay, rt / 1000.0,
                  KeptDb(talk, out, kTalkFrom, n), KeptDb(talk, out_alone, kTalkFrom, n),
                  KeptDb(talk_start, out_start, 0, kStartSamples));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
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
  // "rooms": the front ends' tables alone.
  if (argc > 1 && std::string(argv[1]) == "rooms") {
    RoomTable(far_speech);
    RoomChange(far_speech);
    DoubleTalk(far_speech, near_speech);
    return 0;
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
  RoomTable(far_speech);
  RoomChange(far_speech);
  DoubleTalk(far_speech, near_speech);
  return 0;
}
