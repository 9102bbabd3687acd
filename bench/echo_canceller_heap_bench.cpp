// Heap held by one echo-cancelling front end while it runs: ours (canceller,
// echo decision and suppressor, set up as the device layer does) beside
// webrtc-audio-processing 0.3 with its echo canceller and noise suppression,
// each built in the same process and fed the same 2 s of a synthetic room
// first, so that whatever either allocates on its first frames is counted.
// Heap in use is glibc's count (mallinfo2: arena bytes in use plus mapped
// blocks) after the front end is up, less the count before. Prints each
// round's bytes and ratio, then min / median / max.
#include <malloc.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchSmoke.h"
#include "bench/RatioBench.h"
#include "modules/libAecmaec/Aecm_aec.h"
#include "modules/libAecmaec/AecmaecInst.h"

namespace {

using namespace zomirel;

constexpr int32_t kRate = 16000;
constexpr int32_t kFrame = kRate / 100;
constexpr int32_t kCall = 2 * kFrame;

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

struct Room {
  std::vector<int16_t> far, near;
};

std::vector<int16_t> Noise(uint32_t seed, int32_t amplitude, int32_t n) {
  std::vector<int16_t> out(static_cast<size_t>(n));
  for (int16_t& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<int16_t>((static_cast<int32_t>(seed >> 16) - 32768) * amplitude / 32768);
  }
  return out;
}

// Far-end noise; near end its echo 120 ms later, 10 dB down, with a short
// decaying tail, plus quiet noise.
Room MakeRoom() {
  const int32_t n = 2 * kRate;
  const int32_t delay = 120 * kRate / 1000;
  Room room;
  room.far = Noise(5, 6000, n);
  room.near = Noise(6, 30, n);
  for (int32_t i = delay; i < n; ++i) {
    double echo = 0;
    for (int32_t k = 0; k < 64 && i - delay - k >= 0; ++k) echo += room.far[i - delay - k] * 0.3 * std::exp(-k / 12.0);
    room.near[i] = static_cast<int16_t>(std::clamp(room.near[i] + echo * 0.316 / 1.3, -32768.0, 32767.0));
  }
  return room;
}

// Bytes the live front end holds; it is torn down after the count.
size_t OursHeld(const Room& room) {
  const size_t before = HeapInUse();
  int32_t error = 0;
  AecmaecInst* fe = Aecmaec_Create(&error, 0);
  if (fe == nullptr || Aecmaec_Set_SampleRates(fe, kRate, kRate, kRate, 1, 1) != 0) {
    std::fprintf(stderr, "front end could not be set up\n");
    std::exit(1);
  }
  int16_t out[kCall];
  for (size_t f = 0; f + kCall <= room.near.size(); f += kCall) {
    int32_t count = 0, voice = 0;
    Aecmaec_Process_Farend(fe, &room.far[f], kCall);
    Aecmaec_Process(fe, &room.near[f], kCall, out, &count, 0, &voice, 1, 1);
  }
  const size_t held = HeapInUse() - before;
  Aecmaec_Free(fe);
  return held;
}

size_t WebrtcHeld(const Room& room) {
  const size_t before = HeapInUse();
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  apm->echo_cancellation()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm->noise_suppression()->Enable(true);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  for (size_t f = 0; f + kFrame <= room.near.size(); f += kFrame) {
    frame->sample_rate_hz_ = kRate;
    frame->num_channels_ = 1;
    frame->samples_per_channel_ = kFrame;
    std::memcpy(frame->data_, &room.far[f], kFrame * sizeof(int16_t));
    apm->AnalyzeReverseStream(frame.get());
    std::memcpy(frame->data_, &room.near[f], kFrame * sizeof(int16_t));
    apm->set_stream_delay_ms(120);
    apm->ProcessStream(frame.get());
  }
  const size_t held = HeapInUse() - before;
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::SmokeOr(5, 1);
  const Room room = MakeRoom();
  std::vector<double> ours, theirs, ratios;
  std::printf("heap held per front end (16 kHz, AEC + NS, after 2 s of a room)\n");
  for (int i = 0; i < rounds; ++i) {
    const size_t a = OursHeld(room);
    const size_t b = WebrtcHeld(room);
    ours.push_back(static_cast<double>(a));
    theirs.push_back(static_cast<double>(b));
    ratios.push_back(static_cast<double>(a) / static_cast<double>(b));
    std::printf("  round %d: ours %zu bytes, webrtc-audio-processing %zu bytes, ratio %.2f\n", i + 1, a, b,
                ratios.back());
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  const bool met = *hi <= 1.2;
  std::printf("ratio ours / webrtc over %d rounds: min %.2f, median %.2f, max %.2f (goal <= 1.2 in every round: %s)\n",
              rounds, *lo, bench::Median(ratios), *hi, met ? "met" : "NOT met");
  std::printf("ours: median %.0f bytes; webrtc-audio-processing: median %.0f bytes\n", bench::Median(ours),
              bench::Median(theirs));
  return 0;
}
