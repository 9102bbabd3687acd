// The block one playout cycle of the jitter buffer produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zomirel {

struct NetEQAudioFrame {
  static constexpr size_t kMaxDataSizeSamples = 3840;
  static constexpr int32_t kSpeechUndefined = 4;
  static constexpr int32_t kVadUnknown = 2;

  // Resets every field, clearing the data only when the block was muted.
  void Reset() {
    timestamp = 0;
    elapsed_time_ms = -1;
    ntp_time_ms = -1;
    samples_per_channel = 0;
    sample_rate_hz = 0;
    num_channels = 0;
    speech_type = kSpeechUndefined;
    vad_activity = kVadUnknown;
    profile_timestamp_ms = 0;
    if (muted) {
      std::memset(data, 0, sizeof(data));
      muted = false;
    }
  }
  // A muted block reads as zeros.
  const int16_t* view() const { return muted ? empty_data() : data; }
  static const int16_t* empty_data() {
    static const int16_t kEmptyData[kMaxDataSizeSamples] = {0};
    return kEmptyData;
  }

  uint32_t timestamp = 0;
  int64_t elapsed_time_ms = -1;
  int64_t ntp_time_ms = -1;
  size_t samples_per_channel = 0;
  int32_t sample_rate_hz = 0;
  size_t num_channels = 0;
  int32_t speech_type = kSpeechUndefined;
  int32_t vad_activity = kVadUnknown;
  int64_t profile_timestamp_ms = 0;
  int16_t data[kMaxDataSizeSamples] = {0};
  bool muted = true;
};

}  // namespace zomirel
