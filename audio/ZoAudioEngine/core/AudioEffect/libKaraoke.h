// Karaoke reverb: the voice reverb followed by the band equaliser behind one
// handle, each stage switchable, configured by a preset index 0 to 9
// (index 9 of the user-defined interface takes the caller's values).
// Float mono blocks; a multi-channel layer runs one handle per channel of
// interleaved 16-bit audio.
//
// Results: 0 success, negative on failure; library failures print a fixed
// line on standard output.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioEffect/apequalizer.h"
#include "audio/ZoAudioEngine/core/AudioEffect/libvoicereverb.h"

namespace zomirel::audio {

inline constexpr int32_t kKaraokeEqValues = 11;     // ten bands, then the main gain
inline constexpr int32_t kKaraokeReverbValues = 7;  // p0..p6
inline constexpr int32_t kKaraokeMaxSamples = 48000;

struct Karaoke {
  VoiceReverb* reverb = nullptr;
  ApeqXband* eq = nullptr;
  int32_t reverb_on = 1;
  int32_t eq_on = 1;
  // Processing errors repeat every block; each kind is printed once.
  bool reverb_error_printed = false;
  bool eq_error_printed = false;
};

struct KaraokeMulti {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  Karaoke* handles[2] = {};
  int32_t preset = 0;
  std::vector<float> work_in;
  std::vector<float> work_out;
};

int32_t libKaraokeCreate(Karaoke** out);
int32_t libKaraokeFree(Karaoke* handle);
int32_t libKaraokeReset(Karaoke* handle, int32_t sample_rate, int32_t channels, int32_t frame_samples,
                        float max_delay_seconds);
int32_t libKaraokeParser(Karaoke* handle, int32_t sample_rate, int32_t preset);
// eq_gains[11] may be changed: bands at or above half the rate are silenced.
int32_t libKaraokeParserUserDefinedIF(Karaoke* handle, int32_t sample_rate, int32_t preset, float* eq_gains,
                                      const float* reverb_values);
int32_t libKaraokeProc(Karaoke* handle, const float* in, float* out, int32_t n);

int32_t libKaraokeMultiCreate(KaraokeMulti** out);
int32_t libKaraokeMultiFree(KaraokeMulti* handle);
int32_t libKaraokeMultiSetup(KaraokeMulti* handle, int32_t sample_rate, int32_t channels, int32_t preset,
                             int32_t frame_samples);
int32_t libKaraokeMultiSetupUserDefined(KaraokeMulti* handle, int32_t sample_rate, int32_t channels, int32_t preset,
                                        int32_t frame_samples, float* eq_gains, const float* reverb_values);
// n interleaved samples in all; results are clamped to the 16-bit range.
int32_t libKaraokeMultiProc(KaraokeMulti* handle, const int16_t* in, int16_t* out, int32_t n);

}  // namespace zomirel::audio
