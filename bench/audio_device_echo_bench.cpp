// Echo cancellation through the whole device layer: a far talker (espeak-ng
// speech) played by the virtual speaker, heard by the virtual microphone
// 60 ms later and 10 dB down, the capture passing the 3A worker as the
// product runs it. ERLE is the device's captured energy with AEC off over
// that with AEC on, after convergence. Beside it, on the identical signals:
// the voice library's front end called directly (what the device should
// reach), and speexdsp's MDF canceller (a Debian library doing the job).
// Several device runs give min/median/max: the I/O and worker threads
// interleave differently each time.
#include <speex/speex_echo.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/testing/EchoPathRig.h"
#include "bench/BenchSmoke.h"
#include "modules/libAecmaec/Aecm_aec.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/EchoRoom.h"
#include "tests/support/FakeClock.h"

namespace {

using namespace zomirel;

constexpr int32_t kRate = 48000;
constexpr int32_t kFrame = kRate / 50;
constexpr uint32_t kDelayMs = 60;
constexpr float kGain = 0.3162f;  // -10 dB
const uint32_t kCycles = bench::SmokeOr<uint32_t>(1000, 150);
const int kRuns = bench::SmokeOr(5, 1);
constexpr float kNoise = 0.002f;  // about -54 dBFS

// The microphone's signal as the virtual path makes it.
std::vector<int16_t> MicOf(const std::vector<int16_t>& far) {
  std::vector<int16_t> mic(far.size(), 0);
  const size_t delay = kDelayMs * kRate / 1000;
  for (size_t i = delay; i < far.size(); ++i) mic[i] = static_cast<int16_t>(far[i - delay] * kGain);
  const auto noise = test::NoiseS16(7, 1, static_cast<int16_t>(kNoise * 32768), static_cast<int32_t>(far.size()));
  return test::MixS16({mic, noise});
}

std::vector<int16_t> LibraryFrontEnd(const std::vector<int16_t>& far, const std::vector<int16_t>& mic) {
  std::vector<int16_t> out(mic.size(), 0);
  int32_t error = 0;
  std::unique_ptr<AecmaecInst, int32_t (*)(AecmaecInst*)> inst(Aecmaec_Create(&error, 0), Aecmaec_Free);
  if (!inst || Aecmaec_Set_SampleRates(inst.get(), kRate, kRate, kRate, 1, 1) != 0) return out;
  for (size_t at = 0; at + kFrame <= mic.size(); at += kFrame) {
    int32_t count = 0, voice = 0;
    Aecmaec_Process_Farend(inst.get(), &far[at], kFrame);
    Aecmaec_Process(inst.get(), &mic[at], kFrame, &out[at], &count, 0, &voice, 1, 0);
  }
  return out;
}

std::vector<int16_t> Speex(const std::vector<int16_t>& far, const std::vector<int16_t>& mic) {
  std::vector<int16_t> out(mic.size(), 0);
  std::unique_ptr<SpeexEchoState, void (*)(SpeexEchoState*)> st(speex_echo_state_init(kFrame, kRate / 5),
                                                                 speex_echo_state_destroy);
  int rate = kRate;
  speex_echo_ctl(st.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  for (size_t at = 0; at + kFrame <= mic.size(); at += kFrame) speex_echo_cancellation(st.get(), &mic[at], &far[at], &out[at]);
  return out;
}

// Samples of `out` in [from, to) that are not 0, in percent: a canceller
// that mutes the echo outright gives an ERLE that only says "silent".
double NonZeroPercent(const std::vector<int16_t>& out, size_t from, size_t to) {
  size_t non_zero = 0;
  to = std::min(to, out.size());
  for (size_t i = from; i < to; ++i) non_zero += out[i] != 0;
  return to > from ? 100.0 * static_cast<double>(non_zero) / static_cast<double>(to - from) : 0.0;
}

}  // namespace

int main() {
  std::vector<int16_t> speech;
  std::string error;
  if (!test::SpeechS16("The quick brown fox jumps over the lazy dog while the band keeps playing in the hall. "
                       "Please call Stella and ask her to bring these things with her from the store.",
                       kRate, &speech, &error)) {
    std::fprintf(stderr, "espeak-ng: %s\n", error.c_str());
    return 1;
  }
  const size_t n = static_cast<size_t>(kCycles) * kRate / 100;
  std::vector<int16_t> far(n);
  for (size_t i = 0; i < n; ++i) far[i] = speech[i % speech.size()];
  // Converged: the second half of the run.
  const size_t from = n / 2, to = n;

  test::FakeClock clock;  // held still: the capture guard stays quiet
  auto backend = std::make_shared<platform::audiohw::VirtualAudioBackend>(platform::audiohw::VirtualClock::kManual);
  auto previous = platform::audiohw::InstallBackend(backend);
  const auto devices = backend->AddStandardDevices();
  audio::device_testing::EchoRun run;
  run.far = far;
  run.cycles = kCycles;
  run.delay_ms = kDelayMs;
  run.gain = kGain;
  run.ans = run.agc = false;
  // A quiet room: without any near-end sound a canceller that mutes the
  // whole echo leaves nothing to measure.
  run.mic_noise = kNoise;

  std::vector<double> device_erle;
  std::vector<double> chain_erle;
  double device_non_zero = 0, chain_non_zero = 0;
  for (int r = 0; r < kRuns; ++r) {
    run.aec = false;
    run.ans = run.agc = false;
    const auto off = audio::device_testing::RunEchoPath(*backend, devices, run);
    run.aec = true;
    const auto on = audio::device_testing::RunEchoPath(*backend, devices, run);
    run.ans = run.agc = true;
    const auto chain = audio::device_testing::RunEchoPath(*backend, devices, run);
    if (!off.ok || !on.ok || !chain.ok) {
      std::fprintf(stderr, "device run failed\n");
      platform::audiohw::InstallBackend(previous);
      return 1;
    }
    const size_t end = std::min({to, off.captured.size(), on.captured.size(), chain.captured.size()});
    device_erle.push_back(test::ErleDb(off.captured, on.captured, from, end));
    chain_erle.push_back(test::ErleDb(off.captured, chain.captured, from, end));
    device_non_zero = NonZeroPercent(on.captured, from, end);
    chain_non_zero = NonZeroPercent(chain.captured, from, end);
  }
  platform::audiohw::InstallBackend(previous);

  const auto mic = MicOf(far);
  const auto library_out = LibraryFrontEnd(far, mic);
  const auto speex_out = Speex(far, mic);
  const double library = test::ErleDb(mic, library_out, from, to);
  const double speex = test::ErleDb(mic, speex_out, from, to);
  std::sort(device_erle.begin(), device_erle.end());
  std::sort(chain_erle.begin(), chain_erle.end());
  auto print = [](const char* name, const std::vector<double>& v) {
    std::printf("%-44s min %6.1f dB  median %6.1f dB  max %6.1f dB\n", name, v.front(), v[v.size() / 2], v.back());
  };
  std::printf("virtual echo path: %u ms, -10 dB, %u s of speech at 48 kHz, ERLE over the second half\n", kDelayMs,
              kCycles / 100);
  print("device, AEC on vs off", device_erle);
  print("device, AEC+ANS+AGC vs off", chain_erle);
  std::printf("%-44s %6.1f dB\n", "library front end (AEC), same signals", library);
  std::printf("%-44s %6.1f dB\n", "speexdsp MDF (200 ms tail), same signals", speex);
  std::printf("non-zero output samples over the stretch: device AEC %.1f%%, device 3A %.1f%%, library %.1f%%, "
              "speexdsp %.1f%%\n",
              device_non_zero, chain_non_zero, NonZeroPercent(library_out, from, to),
              NonZeroPercent(speex_out, from, to));
  std::printf("device median - library: %+.1f dB; device median - speexdsp: %+.1f dB\n",
              device_erle[device_erle.size() / 2] - library, device_erle[device_erle.size() / 2] - speex);
  return 0;
}
