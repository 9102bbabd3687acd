/*
 * Collects stateless helpers for AAC headers, 16-bit PCM conversion, signal statistics, bitrate
 * defaults, timing and fade-in. The AAC helpers meet in the sample rate index, which selects a
 * bitrate and is packed into the configuration and ADTS headers. The channel converters accept 16
 * bits only, return the bytes produced or 0 for refused input, and rely on the caller for a large
 * enough output buffer. Progress that must outlast a call, as in the fade, is kept by the caller.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioBitWriter.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

// A rate's position is the index written into AAC headers, so the order must not change: 44100 is
// index 4.
constexpr int32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
// Runs parallel to kSampleRates, so the two must be edited together. A 0 means no bitrate is given
// for that rate, which callers cannot tell from an unknown rate.
constexpr int32_t kAacBitratePerChannel[13] = {0, 0, 0, 64000, 64000, 54000, 48000, 32000, 32000, 32000, 0, 24000, 0};

// Assembles a little-endian sample byte by byte, so p needs no alignment. The cast restores the
// sign: FF FF becomes -1.
int16_t Rd(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
// Keeps the low 16 bits without saturating, so callers clamp or halve their sums first.
void Wr(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

int32_t GetAacSampleRateIndex(int32_t sample_rate) {
  for (int32_t i = 0; i < 13; ++i)
    if (kSampleRates[i] == sample_rate) return i;
  return -1;
}

int32_t GetSampleRateByIndex(int32_t index) {
  if (index < 0 || index > 12) return 0;
  return kSampleRates[index];
}

// The figure is per channel: 48000 gives 64000, to be multiplied by the channel count for a whole
// stream.
int32_t GetAacBitrateForSampleRate(int32_t sample_rate) {
  const int32_t index = GetAacSampleRateIndex(sample_rate);
  return index < 0 ? 0 : kAacBitratePerChannel[index];
}

// Packs 5 bits of object type (2, AAC LC), 4 bits of rate index and 4 bits of channels. For 44100
// Hz stereo, index 4 splits into 2 and 0, which gives 12 10 in hex.
void BuildAudioSpecificConfig(int32_t sample_rate, int32_t channels, uint8_t out[2]) {
  const int32_t index = GetAacSampleRateIndex(sample_rate);
  const auto ch = static_cast<uint8_t>((channels & 15) << 3);
  if (index < 0) {
    out[0] = 0x17;
    out[1] = static_cast<uint8_t>(0x80 | ch);
    return;
  }
  out[0] = static_cast<uint8_t>(0x10 | (index >> 1));
  out[1] = static_cast<uint8_t>(((index & 1) << 7) | ch);
}

// Reverses that packing; the rate index straddles the bytes. Hex 12 10 yields type 2, index (2 <<
// 1) | 0 = 4 and 2 channels.
AudioSpecificConfigInfo ParseAudioSpecificConfig(const uint8_t config[2]) {
  AudioSpecificConfigInfo info;
  info.object_type = config[0] >> 3;
  info.sample_rate_index = ((config[0] & 7) << 1) | (config[1] >> 7);
  info.channels = (config[1] >> 3) & 15;
  return info;
}

void WriteAdtsHeader(int32_t frame_len, uint8_t out[kAdtsHeaderSize], int32_t sample_rate, int32_t channels) {
  const int32_t index = GetAacSampleRateIndex(sample_rate);
  // The ADTS length counts the header as well as the payload and has 13 bits, so the total may not
  // exceed 8191. It is spread over three bytes: a total of 300 stores 0, 37 and, in the top bits
  // of out[5], 4.
  const int32_t full = frame_len + kAdtsHeaderSize;
  out[0] = 0xFF;
  out[1] = 0xF9;
  out[2] = index < 0 ? 0xFC : static_cast<uint8_t>(0x40 | (index << 2));
  out[3] = static_cast<uint8_t>((channels << 6) | ((full >> 11) & 3));
  out[4] = static_cast<uint8_t>(full >> 3);
  out[5] = static_cast<uint8_t>((full << 5) | 0x1F);
  // Buffer fullness ends here; the two low bits say one raw data block.
  out[6] = 0xFC;
}

bool WriteAdtsFrame(const AudioFrame& frame, FILE* file) {
  if (file == nullptr || frame.buffer == nullptr || frame.data_size < 1) return false;
  uint8_t header[kAdtsHeaderSize];
  WriteAdtsHeader(frame.data_size, header, 48000, 1);
  if (std::fwrite(header, 1, kAdtsHeaderSize, file) != kAdtsHeaderSize) return false;
  return std::fwrite(frame.buffer, 1, static_cast<size_t>(frame.data_size), file) ==
         static_cast<size_t>(frame.data_size);
}

// Builds the header field by field from a ready rate index. The profile is the ADTS value, one
// less than the object type, so AAC LC is 1. The fields add up to 56 bits, exactly the 7 header
// bytes.
int32_t BuildAdtsHeaderBits(int32_t profile, int32_t sample_rate_index, int32_t channels, int32_t frame_len,
                            uint8_t out[kAdtsHeaderSize]) {
  AudioBitWriter w(out, kAdtsHeaderSize);
  w.WriteBits(0xFFF, 12);
  w.WriteBits(1, 1);  // MPEG-2 ID, as the other writer sends it
  w.WriteBits(0, 2);
  w.WriteBits(1, 1);  // no CRC
  w.WriteBits(static_cast<uint32_t>(profile), 2);
  w.WriteBits(static_cast<uint32_t>(sample_rate_index), 4);
  w.WriteBits(0, 1);
  w.WriteBits(static_cast<uint32_t>(channels), 3);
  w.WriteBits(0, 4);
  w.WriteBits(static_cast<uint32_t>(frame_len + kAdtsHeaderSize), 13);
  // All ones in the buffer fullness field signals a variable bitrate stream.
  w.WriteBits(0x7FF, 11);
  w.WriteBits(0, 2);
  return w.BytesUsed();
}

int32_t MonoToStereoS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out) {
  if (bits != 16 || in == nullptr || out == nullptr || bytes < 2) return 0;
  const int32_t n = bytes / 2;
  for (int32_t i = n - 1; i >= 0; --i) {  // backwards so in == out works
    const uint8_t lo = in[2 * i], hi = in[2 * i + 1];
    out[4 * i] = lo;
    out[4 * i + 1] = hi;
    out[4 * i + 2] = lo;
    out[4 * i + 3] = hi;
  }
  return bytes * 2;
}

// Runs forwards, so out must not overlap the inputs: writing the first pair over left would
// destroy its second sample.
int32_t InterleaveS16(int32_t bits, const uint8_t* left, const uint8_t* right, int32_t bytes_per_channel,
                      uint8_t* out) {
  if (bits != 16 || left == nullptr || right == nullptr || out == nullptr || bytes_per_channel < 2) return 0;
  const int32_t n = bytes_per_channel / 2;
  for (int32_t i = 0; i < n; ++i) {
    std::memcpy(out + 4 * i, left + 2 * i, 2);
    std::memcpy(out + 4 * i + 2, right + 2 * i, 2);
  }
  return bytes_per_channel * 2;
}

// Halving keeps either result within 16 bits: 32767 - (-32768) = 65535 becomes 32767. The
// difference cancels whatever both channels share.
int32_t StereoToMonoS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out, bool difference) {
  if (bits != 16 || in == nullptr || out == nullptr || bytes < 4) return 0;
  const int32_t n = bytes / 4;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t l = Rd(in + 4 * i), r = Rd(in + 4 * i + 2);
    Wr(out + 2 * i, difference ? (l - r) / 2 : (l + r) / 2);
  }
  return bytes / 2;
}

// Adds the channels at full level and saturates, so 20000 + 20000 becomes 32767 where an average
// would give 20000. With a separate out, the first half of in is used as scratch space and its
// contents are lost.
int32_t StereoToMonoMixS16(int32_t bits, uint8_t* in, int32_t bytes, uint8_t* out) {
  if (bits != 16 || in == nullptr || out == nullptr || bytes < 4) return 0;
  const int32_t n = bytes / 4;
  if (out == in) {
    // In place: sample i is written below the pair 2i it is read from.
    for (int32_t i = 0; i < n; ++i) {
      const int32_t sum = Rd(in + 4 * i) + Rd(in + 4 * i + 2);
      Wr(out + 2 * i, static_cast<int16_t>(std::clamp(sum, -32768, 32767)));
    }
    return bytes / 2;
  }
  for (int32_t i = 0; i < n; ++i) {
    const int16_t l = Rd(in + 4 * i), r = Rd(in + 4 * i + 2);
    Wr(out + 2 * i, l);
    Wr(in + 2 * i, r);  // i-th right sample into the first half; slot 2i <= 4i is already read
  }
  // By now out holds the left samples and the first half of in the right ones, so both are read at
  // the same offset.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t sum = Rd(out + 2 * i) + Rd(in + 2 * i);
    Wr(out + 2 * i, std::clamp(sum, -32768, 32767));
  }
  return bytes / 2;
}

// Prefers left, and takes right only when its summed magnitude is more than 20 times larger: with
// left at 100, right at 2000 still loses and 2001 wins. This picks up a signal present in the
// right channel alone. The choice holds for the whole block.
int32_t StereoToMonoPickLouderS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out) {
  if (bits != 16 || in == nullptr || out == nullptr || bytes < 4) return 0;
  const int32_t n = bytes / 4;
  int64_t sum_l = 0, sum_r = 0;
  for (int32_t i = 0; i < n; ++i) {
    sum_l += std::abs(static_cast<int32_t>(Rd(in + 4 * i)));
    sum_r += std::abs(static_cast<int32_t>(Rd(in + 4 * i + 2)));
  }
  const int offset = sum_r > 20 * sum_l ? 2 : 0;
  for (int32_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, in + 4 * i + offset, 2);
  return bytes / 2;
}

int32_t TakeLeftChannelS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out) {
  if (bits != 16 || in == nullptr || out == nullptr || bytes < 2) return 0;
  for (int32_t i = 0; i < bytes / 4; ++i) std::memcpy(out + 2 * i, in + 4 * i, 2);
  return bytes / 2;
}

int32_t TakeRightChannelS16(int32_t bits, const uint8_t* in, int32_t bytes, uint8_t* out) {
  if (bits != 16 || in == nullptr || out == nullptr || bytes < 4) return 0;
  for (int32_t i = 0; i < bytes / 4; ++i) std::memcpy(out + 2 * i, in + 4 * i + 2, 2);
  return bytes / 2;
}

// Also overwrites in with the scaled, clamped values, so a second call on the same input would
// scale it again. 0.5 becomes 16384, while 1.0 reaches 32768 and is clamped to 32767. Fractions
// are cut towards zero.
void FloatToS16(float* in, int16_t* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    const float v = std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f);
    in[i] = v;
    out[i] = static_cast<int16_t>(v);
  }
}

void S16ToFloat(const int16_t* in, float* out, int32_t n) {
  for (int32_t i = 0; i < n; ++i) out[i] = std::clamp(in[i] * (1.0f / 32768.0f), -1.0f, 1.0f);
}

// Here frames counts left-right pairs, so the input must hold twice that many samples.
void LeftS16ToFloat(const int16_t* interleaved, float* out, int32_t frames) {
  for (int32_t i = 0; i < frames; ++i) out[i] = std::clamp(interleaved[2 * i] * (1.0f / 32768.0f), -1.0f, 1.0f);
}

void RightS16ToFloat(const int16_t* interleaved, float* out, int32_t frames) {
  for (int32_t i = 0; i < frames; ++i)
    out[i] = std::clamp(interleaved[2 * i + 1] * (1.0f / 32768.0f), -1.0f, 1.0f);
}

// The length is in bytes, not samples. A percentage above 100 leaves the samples unchanged, so
// this can't amplify. Division cuts towards zero: 1001 at 50 percent becomes 500.
void ApplyVolumePercentS16(int16_t* samples, int32_t bytes, int32_t percent) {
  if (samples == nullptr || bytes < 2 || percent > 100) return;
  for (int32_t i = 0; i < bytes / 2; ++i) samples[i] = static_cast<int16_t>(samples[i] * percent / 100);
}

float MeanS16(const int16_t* a, int32_t n) {
  if (n <= 0) return 0.0f;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += a[i];
  return sum / static_cast<float>(n);
}

float MeanProductS16(const int16_t* a, const int16_t* b, int32_t n) {
  if (n <= 0) return 0.0f;
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) sum += static_cast<float>(a[i]) * static_cast<float>(b[i]);
  return sum / static_cast<float>(n);
}

// Mean of the products minus the product of the means. For a = b = {1, 3} that is 5 - 2 * 2 = 1.
float Covariance(const int16_t* a, const int16_t* b, int32_t n) {
  return MeanProductS16(a, b, n) - MeanS16(a, n) * MeanS16(b, n);
}

float Variance(const int16_t* a, int32_t n) {
  const float m = MeanS16(a, n);
  return MeanProductS16(a, a, n) - m * m;
}

float Correlation(const int16_t* a, const int16_t* b, int32_t n) {
  if (n <= 0) return 0.0f;
  // The small constant keeps the divisor above zero for silence, where the result is then 0.
  return Covariance(a, b, n) / std::sqrt(Variance(b, n) * Variance(a, n) + 1e-10f);
}

void DumpS16Hex(const char* name, const int16_t* samples, int32_t n) {
  std::printf("\n%s  :  len(%d)\n", name ? name : "", n);
  for (int32_t i = 0; i < n; ++i) {
    // Going through uint16_t prints -1 as ffff; a direct widening would print ffffffff.
    std::printf("%x ", static_cast<unsigned>(static_cast<uint16_t>(samples[i])));
    if ((i + 1) % 64 == 0) std::printf("\n");
  }
}

void DumpBytesHex(const char* name, const uint8_t* bytes, int32_t n) {
  std::printf("\n%s  :  len(%d)\n", name ? name : "", n);
  for (int32_t i = 0; i < n; ++i) {
    if (i % 16 == 0) std::printf("\nrealing : ");
    std::printf("%x ", bytes[i]);
  }
}

void PrintLoudSamples(const int16_t* samples, int32_t n) {
  std::printf("realing test current : ");
  for (int32_t i = 0; i < n; ++i)
    if (samples[i] < -1000 || samples[i] > 1000) std::printf(" %d", samples[i]);
}

bool IsAudioMediaFrame(const AudioFrame& f) { return f.frame_type == kAudioFrameMedia; }
bool IsAudioFecFrame(const AudioFrame& f) { return f.frame_type == kAudioFrameFec; }
bool IsAudioFrameType3(const AudioFrame& f) { return f.frame_type == kAudioFrameMediaLike; }
bool IsAudioEosFrame(const AudioFrame& f) { return f.frame_type == kAudioFrameEos; }

// Counts samples over all channels. The per-channel count is rounded down before multiplying, so
// the result stays a whole number of sample groups: 10 ms at 22050 Hz stereo is 220 * 2 = 440, not
// 441.
int32_t SamplesInDuration(int32_t ms, int32_t sample_rate, int32_t channels) {
  return static_cast<int32_t>(channels * (static_cast<int64_t>(sample_rate) * ms / 1000));
}

int32_t AmplitudeToVolumeLevel(int32_t max_amplitude) {
  // log10 of 0 is -inf, which no integer holds: silence is level 0.
  if (max_amplitude <= 10) return 0;
  // Subtracting 20 dB puts amplitude 10 at zero, and the 10 / 7 below stretches the roughly 70 dB
  // above it to 100. 32767 gives 70.3, cut to 70, hence level 100; 2000 gives 46, hence 65.
  const double db = 20.0 * std::log10(static_cast<double>(max_amplitude)) - 20.0;
  const auto level = static_cast<int32_t>(db);
  return std::max(0, level) * 10 / 7;
}

// Just two formats have their own limits; all others share the last value. For 16000 Hz mono this
// equals the minimum, so the bitrate is fixed.
int32_t GetDefaultMaxBitrate(int32_t sample_rate, int32_t channels) {
  if (sample_rate == 16000 && channels == 1) return 16384;
  if (sample_rate == 48000 && channels == 2) return 131072;
  return 51200;
}

int32_t GetDefaultMinBitrate(int32_t sample_rate, int32_t channels) {
  if (sample_rate == 16000 && channels == 1) return 16384;
  if (sample_rate == 48000 && channels == 2) return 65536;
  return 40960;
}

int64_t ScaleByRateHundredths(int64_t a, int64_t b, int64_t value) {
  // An a below 100 would make the divisor zero after the division by 100, so it yields 0. For a =
  // 44100, b = 48000 and value = 441 the result is 480 * 441 / 441 = 480.
  if (a == 0 || b == 0 || value == 0 || a / 100 == 0) return 0;
  return (b / 100) * value / (a / 100);
}

// The tolerance is absolute. Above 16, neighbouring floats lie further apart than this, so the
// test then amounts to exact equality.
bool IsFloatEqual(float a, float b) { return std::fabs(a - b) < 1e-6f; }

void SleepMs(int32_t ms) {
  if (ms <= 0) return;
  struct timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep stores the remaining time in ts, so each retry waits only for the
  // rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// Splits a millisecond tick: 12345 becomes 12 s and 345000 us.
void TickToTimeval(struct timeval* out) {
  if (out == nullptr) return;
  const uint64_t tick = zof_gettickcount();
  out->tv_sec = static_cast<time_t>(tick / 1000);
  out->tv_usec = static_cast<suseconds_t>((tick % 1000) * 1000);
}

// The caller keeps elapsed_ms between frames and starts it at 0. One gain applies to the whole
// frame, the square of the progress so far: 0 silences the first frame, and halfway gives 0.25.
// Once kFadeInMs is reached, frames pass unchanged and the time stops advancing.
void ApplyFadeIn(float* elapsed_ms, AudioFrame& frame) {
  if (elapsed_ms == nullptr || frame.buffer == nullptr || frame.data_size < 1 || frame.sample_rate < 1 ||
      frame.channels < 1 || (frame.bits != 16 && frame.bits != 32))
    return;
  if (*elapsed_ms >= kFadeInMs) return;
  const float ratio = *elapsed_ms / kFadeInMs;
  const float gain = ratio * ratio;
  if (frame.bits == 16) {
    const int32_t n = frame.data_size / 2;
    for (int32_t i = 0; i < n; ++i) {
      int16_t s;
      // The byte buffer guarantees no alignment for wider types, so samples are moved with memcpy.
      std::memcpy(&s, frame.buffer + 2 * i, 2);
      s = static_cast<int16_t>(static_cast<float>(s) * gain);
      std::memcpy(frame.buffer + 2 * i, &s, 2);
    }
  } else {
    const int32_t n = frame.data_size / 4;
    for (int32_t i = 0; i < n; ++i) {
      // 32-bit samples are treated as floats, not integers.
      float s;
      std::memcpy(&s, frame.buffer + 4 * i, 4);
      s *= gain;
      std::memcpy(frame.buffer + 4 * i, &s, 4);
    }
  }
  // Advances by the frame's playing time in whole milliseconds: 3840 bytes at 192000 bytes per
  // second add 20.
  const int64_t bytes_per_second =
      static_cast<int64_t>(frame.sample_rate) * frame.channels * (frame.bits / 8);
  *elapsed_ms += static_cast<float>(static_cast<int64_t>(frame.data_size) * 1000 / bytes_per_second);
}

}  // namespace zomirel::audio
