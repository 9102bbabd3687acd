// Test signals for audio code: sines, noise, and speech rendered with
// espeak-ng at the rate a test needs, plus a signal-to-noise measure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zomirel::test {

// Interleaved 16-bit samples; every channel carries the same sine.
std::vector<int16_t> SineS16(int32_t sample_rate, int32_t channels, double freq_hz, int16_t amplitude,
                             int32_t samples_per_channel);
// Uniform white noise, the same for the same seed.
std::vector<int16_t> NoiseS16(uint32_t seed, int32_t channels, int16_t amplitude, int32_t samples_per_channel);
// Mono speech of `text` at `sample_rate` (linear interpolation from the
// synthesiser's rate). False, with `error` set, when espeak-ng is missing
// or fails.
bool SpeechS16(const std::string& text, int32_t sample_rate, std::vector<int16_t>* out, std::string* error);
// The same in an espeak-ng voice such as "en-gb-x-rp+m7" (empty: the default).
bool SpeechS16(const std::string& text, const std::string& voice, int32_t sample_rate, std::vector<int16_t>* out,
               std::string* error);
// 10 log10(sum ref^2 / sum (ref - test)^2) over the first n samples.
double SnrDb(const int16_t* ref, const int16_t* test, size_t n);
// The lag in [0, max_lag] at which `test` best matches `ref` (by
// correlation over `n` samples of ref).
int32_t BestLag(const int16_t* ref, size_t n, const int16_t* test, size_t test_len, int32_t max_lag);
// Normalised correlation (-1..1) of ref[0, n) with test[lag, lag + n); 0
// when either part is silent or test is too short.
double CorrelationAt(const int16_t* ref, size_t n, const int16_t* test, size_t test_len, size_t lag);
// A sine of `amplitude` in floats, for filters measured before rounding.
std::vector<float> SineF(double freq_hz, int32_t sample_rate, size_t samples, double amplitude);
// Mean power of x[from, to) in dB (10 log10, never of zero).
double PowerDb(const std::vector<float>& x, size_t from, size_t to);

}  // namespace zomirel::test
