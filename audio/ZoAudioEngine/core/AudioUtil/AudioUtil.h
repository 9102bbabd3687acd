// Small stateless helpers shared by the codecs, jitter buffers, resampler,
// 3A and device layer: AAC tables and configuration bytes, ADTS headers,
// 16-bit PCM channel work, float conversion, frame-type tests, level and
// bitrate helpers and the capture fade-in.
//
// Channel functions take a bits-per-sample argument and work only on
// 16-bit samples (anything else gives 0); lengths are bytes of the input.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

// AAC tables.
int32_t GetAacSampleRateIndex(int32_t sample_rate);
int32_t GetSampleRateByIndex(int32_t index);
int32_t GetAacBitrateForSampleRate(int32_t sample_rate);

struct AudioSpecificConfigInfo {
  int32_t object_type = 0;
  int32_t sample_rate_index = 0;
  int32_t channels = 0;
};
// AAC-LC AudioSpecificConfig; a rate outside the table is sent as the
// escape index 15 with no explicit rate (0x17 0x80 | channels << 3).
void BuildAudioSpecificConfig(int32_t sample_rate, int32_t channels, uint8_t out[2]);
AudioSpecificConfigInfo ParseAudioSpecificConfig(const uint8_t config[2]);

inline constexpr int32_t kAdtsHeaderSize = 7;
// ADTS header without CRC for an AAC frame of `frame_len` bytes; one raw
// data block.
void WriteAdtsHeader(int32_t frame_len, uint8_t out[kAdtsHeaderSize], int32_t sample_rate, int32_t channels);
// Header fixed for 48 kHz mono, then the frame's bytes; false when nothing
// or not all could be written.
bool WriteAdtsFrame(const AudioFrame& frame, FILE* file);
// The same header from its fields (profile 1 is AAC-LC); `frame_len`
// excludes the header. Returns the bytes written.
int32_t BuildAdtsHeaderBits(int32_t profile, int32_t sample_rate_index, int32_t channels, int32_t frame_len,
                            uint8_t out[kAdtsHeaderSize]);

// 16-bit PCM channel helpers; the results are byte counts.
int32_t MonoToStereoS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out);
int32_t InterleaveS16(int32_t bits, const uint8_t* left, const uint8_t* right, int32_t bytes_per_channel,
                      uint8_t* out);
int32_t StereoToMonoS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out, bool difference);
// Uses the first half of `in` as scratch for the right channel.
int32_t StereoToMonoMixS16(int32_t bits, uint8_t* in, int32_t bytes, uint8_t* out);
int32_t StereoToMonoPickLouderS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out);
int32_t TakeLeftChannelS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out);
int32_t TakeRightChannelS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out);

// Writes the scaled (and clamped) value back into `in` as well.
void FloatToS16(float* in, int16_t* out, int32_t n);
void S16ToFloat(const int16_t* in, float* out, int32_t n);
void LeftS16ToFloat(const int16_t* interleaved, float* out, int32_t frames);
void RightS16ToFloat(const int16_t* interleaved, float* out, int32_t frames);
void ApplyVolumePercentS16(int16_t* samples, int32_t bytes, int32_t percent);

float MeanS16(const int16_t* a, int32_t n);
float MeanProductS16(const int16_t* a, const int16_t* b, int32_t n);
float Covariance(const int16_t* a, const int16_t* b, int32_t n);
float Variance(const int16_t* a, int32_t n);
float Correlation(const int16_t* a, const int16_t* b, int32_t n);

void DumpS16Hex(const char* name, const int16_t* samples, int32_t n);
void DumpBytesHex(const char* name, const uint8_t* bytes, int32_t n);
void PrintLoudSamples(const int16_t* samples, int32_t n);

bool IsAudioMediaFrame(const AudioFrame& frame);
bool IsAudioFecFrame(const AudioFrame& frame);
bool IsAudioFrameType3(const AudioFrame& frame);
bool IsAudioEosFrame(const AudioFrame& frame);

int32_t SamplesInDuration(int32_t ms, int32_t sample_rate, int32_t channels);
// 0..100 from a peak amplitude; 0 for silence and amplitudes up to 10.
int32_t AmplitudeToVolumeLevel(int32_t max_amplitude);
int32_t GetDefaultMaxBitrate(int32_t sample_rate, int32_t channels);
int32_t GetDefaultMinBitrate(int32_t sample_rate, int32_t channels);
int64_t ScaleByRateHundredths(int64_t a, int64_t b, int64_t value);
bool IsFloatEqual(float a, float b);
void SleepMs(int32_t ms);
void TickToTimeval(struct timeval* out);

inline constexpr float kFadeInMs = 800.0f;
// Scales a freshly captured frame by (elapsed / 800 ms)^2 and advances
// `elapsed_ms` by its duration; from 800 ms on nothing changes.
void ApplyFadeIn(float* elapsed_ms, AudioFrame& frame);

}  // namespace zomirel::audio
