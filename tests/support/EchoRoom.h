// A synthetic room for echo-canceller tests and benchmarks: the far end
// played into a room (generated impulse response with exponential decay
// and a few early reflections), picked up delayed and attenuated, plus
// optional near-end talk and noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zomirel::test {

// Impulse response of `length` taps: a direct path at tap 0, early
// reflections within the first 10 ms and a noise tail decaying by 60 dB in
// `rt60_ms`. Same seed, same response.
std::vector<float> RoomImpulseResponse(uint32_t seed, int32_t sample_rate, int32_t length, double rt60_ms);

// `far` through the room, delayed by `delay_samples` and scaled so that
// its level is `level_db` relative to the far end's (e.g. -10).
std::vector<int16_t> RoomEcho(const std::vector<int16_t>& far, const std::vector<float>& response,
                              int32_t delay_samples, double level_db);

// Sum of signals, saturated to 16 bits; shorter inputs count as silence.
std::vector<int16_t> MixS16(const std::vector<std::vector<int16_t>>& parts);

// 10 log10(energy of `near` / energy of `out`) over [from, to).
double ErleDb(const std::vector<int16_t>& near, const std::vector<int16_t>& out, size_t from, size_t to);

// Level lost by the near talker in `out` (aligned by `lag`), in dB: minus
// 20 log10 of the gain of `out` along `speech` over [from, to). Residual
// echo and noise, uncorrelated with the talker, hardly move it.
double SpeechLossDb(const std::vector<int16_t>& speech, const std::vector<int16_t>& out, size_t lag, size_t from,
                    size_t to);

}  // namespace zomirel::test
