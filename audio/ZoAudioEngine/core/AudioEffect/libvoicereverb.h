// Voice reverb: an exciter (a high-passed, softly saturated copy of the
// voice added back to it) followed by either the LibIReverb reverberator or
// an echo line feeding a four-line feedback delay network. A mode picks the
// parameters: mode 0 takes seven caller values (p0..p6), modes 1 to 7 and
// every other value load built-in presets.
//
// Mono float samples in [-1, 1]. Results: 0 success, -1 failure; fixed
// diagnostic lines go to standard output.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioEffect/LibIReverb.h"

namespace zomirel::audio {

struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

enum BiquadType : int32_t { kBiquadLowPass = 0, kBiquadHighPass = 1, kBiquadBandPass = 2, kBiquadBandStop = 3 };

void BiquadReset(Biquad* q);
// Band-pass and band-stop take their band edges as f0 (upper) and fb
// (lower); the other types use f0 alone.
void BiquadDesign(Biquad* q, int32_t type, float f0, float fb, float fs);
float BiquadProcess(Biquad* q, float x);
float SoftSaturate(float x);

inline constexpr int32_t kVoiceReverbEchoSize = 15000;
inline constexpr int32_t kVoiceReverbFdnDelayMax = 900;
inline constexpr int32_t kVoiceReverbFdnAllpassMax = 100;

struct VoiceReverbEcho {
  float buf[kVoiceReverbEchoSize] = {};
  int32_t write = 0;
  int32_t length = 0;
  int32_t taps[8] = {};
  float gains[8] = {};
};

struct VoiceReverbFdnLine {
  float delay[kVoiceReverbFdnDelayMax] = {};
  int32_t delay_len = 0;
  int32_t delay_pos = 0;
  float allpass[kVoiceReverbFdnAllpassMax] = {};
  int32_t allpass_len = 0;
  int32_t allpass_pos = 0;
  float allpass_gain = 0.5f;
  Biquad lowpass[2];
  float weight = 1.0f;
  float feedback = 0;
};

struct VoiceReverbFdn {
  VoiceReverbFdnLine lines[4];
  float gain = 0.5f;
};

struct VoiceReverb {
  Biquad exciter[2];
  float exciter_gain = 0;
  VoiceReverbEcho echo;
  float echo_feedback = 0;
  float echo_gain = 0;
  float network_gain = 0;
  VoiceReverbFdn fdn;
  LibIReverb* reverb = nullptr;
  int32_t reverb_on = 0;
};

// The mode record R0..R19 (see VoiceReverbInterfaceParser).
struct VoiceReverbRecord {
  float r[20] = {};
};

int32_t libVoiceReverbCreate(VoiceReverb** out);
int32_t libVoiceReverbFree(VoiceReverb* handle);
int32_t libVoiceReverbReset(VoiceReverb* handle, int32_t sample_rate, int32_t channels, int32_t frame_samples,
                            float max_delay_seconds);
// values: p0..p6, used by mode 0 (may be null for other modes). -1 when the
// handle is null or the record is refused; the previous setting then stays.
int32_t libVoiceReverbParser(VoiceReverb* handle, int32_t sample_rate, int32_t mode, const float* values);
// In place allowed. -1 when the reverberator is on and not mono.
int32_t libVoiceReverbProc(VoiceReverb* handle, const float* in, float* out, int32_t n);

// Fills the record for a mode; false for a sample rate below 1.
bool VoiceReverbBuildRecord(int32_t sample_rate, int32_t mode, const float* values, VoiceReverbRecord* record);
// Echo tap delay k in samples for a record.
int32_t VoiceReverbEchoDelay(const VoiceReverbRecord& record, int32_t k);
// Network line l's delay in samples for a record.
int32_t VoiceReverbFdnDelay(const VoiceReverbRecord& record, int32_t l);

}  // namespace zomirel::audio
