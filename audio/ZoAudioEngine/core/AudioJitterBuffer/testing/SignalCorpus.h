// Test-only signal generator: harmonic voiced tones of set pitch, white and
// pink noise, and espeak-ng speech, at any rate. Deterministic for a seed.
#pragma once

#include <dlfcn.h>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace zomirel::test {

// Rounds before clamping, halves away from zero: 2.5 becomes 3 and -40000 becomes -32767.
inline int16_t ClipToShort(double value) {
  // Kept within +-32767: the corpus never holds -32768.
  return static_cast<int16_t>(std::clamp(std::lround(value), -32767L, 32767L));
}

// A voiced tone: `harmonics` harmonics of `pitch_hz` with falling amplitude.
inline std::vector<int16_t> HarmonicTone(int rate, double pitch_hz, size_t samples, double amplitude = 8000.0,
                                         int harmonics = 8, double phase = 0.0) {
  std::vector<int16_t> out(samples);
  const double pi = std::acos(-1.0);
  for (size_t n = 0; n < samples; ++n) {
    double value = 0;
    for (int h = 1; h <= harmonics; ++h) {
      // Harmonics at or above half the rate would alias, and later ones are higher still. At 8000
      // Hz a 1000 Hz pitch keeps three, since the fourth sits exactly at 4000.
      if (pitch_hz * h >= rate / 2.0) break;
      // Scaling the phase by h shifts the whole waveform in time and leaves its shape alone. The
      // 1/h weights of eight harmonics sum to about 2.72, so peaks can pass `amplitude`.
      value += std::sin(2 * pi * pitch_hz * h * static_cast<double>(n) / rate + phase * h) / h;
    }
    out[n] = ClipToShort(amplitude * value);
  }
  return out;
}

inline std::vector<int16_t> WhiteNoise(size_t samples, double amplitude, uint32_t seed) {
  std::mt19937 generator(seed);
  // `amplitude` is the standard deviation, not a peak: about a third of the samples lie beyond it.
  std::normal_distribution<double> normal(0.0, amplitude);
  std::vector<int16_t> out(samples);
  for (auto& sample : out) sample = ClipToShort(normal(generator));
  return out;
}

// Pink (1/f) noise by the Voss-McCartney sum of octave generators.
inline std::vector<int16_t> PinkNoise(size_t samples, double amplitude, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  constexpr int kRows = 12;
  double rows[kRows];
  double sum = 0;
  for (double& row : rows) {
    row = uniform(generator);
    sum += row;
  }
  std::vector<int16_t> out(samples);
  for (size_t n = 0; n < samples; ++n) {
    // The lowest set bit of n picks the one row to renew, so row 0 changes every second sample,
    // row 1 every fourth, and so on; n = 12 renews row 2. Zero has no set bit and the builtin is
    // undefined for it, hence the special case.
    const int row = n == 0 ? 0 : std::min(__builtin_ctzll(n), kRows - 1);
    // The sum is kept by swapping the old row value for the new one, which avoids adding twelve
    // rows per sample.
    sum -= rows[row];
    rows[row] = uniform(generator);
    sum += rows[row];
    // Twelve rows and one fresh value, each within +-1, are divided by 13, so the result stays
    // within `amplitude`.
    out[n] = ClipToShort(amplitude * (sum + uniform(generator)) / (kRows + 1));
  }
  return out;
}

// Linear interpolation between rates; good enough for a test corpus that
// every implementation under comparison sees identically.
inline std::vector<int16_t> Resample(const std::vector<int16_t>& in, int in_rate, int out_rate) {
  if (in.empty()) return {};
  // The length is rounded down: 100 samples from 22050 to 16000 Hz give 72.
  const size_t out_length = static_cast<size_t>(static_cast<double>(in.size()) * out_rate / in_rate);
  std::vector<int16_t> out(out_length);
  for (size_t n = 0; n < out_length; ++n) {
    const double position = static_cast<double>(n) * in_rate / out_rate;
    const size_t i = static_cast<size_t>(position);
    const double fraction = position - static_cast<double>(i);
    const double a = in[std::min(i, in.size() - 1)];
    // Past the last input sample both neighbours are that sample, so the tail of an upsampled
    // signal holds its value.
    const double b = in[std::min(i + 1, in.size() - 1)];
    out[n] = ClipToShort(a + (b - a) * fraction);
  }
  return out;
}

// espeak-ng speech, loaded privately; empty when the library is absent.
class SpeechSynth {
 public:
  static SpeechSynth& Get() {
    // Built on the first call, so the library is loaded only when speech is asked for.
    static SpeechSynth synth;
    return synth;
  }

  bool available() const { return rate_ > 0; }

  // The text spoken, at `rate`.
  std::vector<int16_t> Speak(const std::string& text, int rate) {
    // Serializes callers, because the callback appends to the one shared samples_ buffer.
    std::lock_guard<std::mutex> lock(mutex_);
    if (rate_ <= 0) return {};
    samples_.clear();
    // The size includes the terminating zero. `this` travels as user data and comes back in the
    // events that OnSamples receives.
    synth_(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, this);
    // Returns once synthesis is finished, so samples_ is complete before it is resampled.
    synchronize_();
    return Resample(samples_, rate_, rate);
  }

 private:
  using InitializeFn = int (*)(espeak_AUDIO_OUTPUT, int, const char*, int);
  using SetCallbackFn = void (*)(t_espeak_callback*);
  using SynthFn = espeak_ERROR (*)(const void*, size_t, unsigned int, espeak_POSITION_TYPE, unsigned int,
                                   unsigned int, unsigned int*, void*);
  using SynchronizeFn = espeak_ERROR (*)();

  SpeechSynth() {
    // The functions are looked up at run time, so a machine without the library still starts the
    // tests. The handle is kept because the stored function pointers point into it.
    handle_ = dlopen("libespeak-ng.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(handle_, "espeak_Initialize"));
    auto set_callback = reinterpret_cast<SetCallbackFn>(dlsym(handle_, "espeak_SetSynthCallback"));
    synth_ = reinterpret_cast<SynthFn>(dlsym(handle_, "espeak_Synth"));
    synchronize_ = reinterpret_cast<SynchronizeFn>(dlsym(handle_, "espeak_Synchronize"));
    if (initialize == nullptr || set_callback == nullptr || synth_ == nullptr || synchronize_ == nullptr) return;
    const int rate = initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
    if (rate <= 0) return;
    set_callback(&SpeechSynth::OnSamples);
    // Set last, after every symbol is found and the callback installed; a positive rate therefore
    // tells available() and Speak that the whole chain is ready.
    rate_ = rate;
  }

  static int OnSamples(short* wav, int count, espeak_EVENT* events) {
    // The library passes a null `wav` to mark the end of synthesis. Returning 0 means carry on; 1
    // would abort.
    if (wav == nullptr || events == nullptr) return 0;
    auto* self = static_cast<SpeechSynth*>(events->user_data);
    if (self != nullptr) self->samples_.insert(self->samples_.end(), wav, wav + count);
    return 0;
  }

  std::mutex mutex_;
  void* handle_ = nullptr;
  SynthFn synth_ = nullptr;
  SynchronizeFn synchronize_ = nullptr;
  int rate_ = 0;
  std::vector<int16_t> samples_;
};

}  // namespace zomirel::test
