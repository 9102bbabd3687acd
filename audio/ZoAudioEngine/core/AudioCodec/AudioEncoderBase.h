// The common frame of the audio encoders: holds and checks the encode
// parameters, tracks the opened state, meters the produced bitrate and
// publishes frame length (status 14015) and bitrate (14002, at most once a
// second) under the local member's status id. Codec work is delegated to
// the subclass; callers use one encoder from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/RateStatistics.h"

namespace zomirel::audio {

struct AudioEncParams {
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t bits = 16;
  int32_t bitrate = 71680;
  int32_t frame_len = 21;
  bool inbandfec = false;
};

// Results of the encoders.
inline constexpr int32_t kAudioEncErrSampleRate = -1;
inline constexpr int32_t kAudioEncErrChannels = -2;
inline constexpr int32_t kAudioEncErrBits = -3;
inline constexpr int32_t kAudioEncErrFrameLen = -5;
inline constexpr int32_t kAudioEncErrNotOpened = -6;
inline constexpr int32_t kAudioEncErrOpened = -7;
inline constexpr int32_t kAudioEncErrNoData = -8;
inline constexpr int32_t kAudioEncErrCodec = -9;
inline constexpr int32_t kAudioEncErrFecLevel = -10;

inline constexpr int32_t kStatusEncoderFrameLen = 14015;
inline constexpr int32_t kStatusEncoderBitrate = 14002;

class AudioEncoderBase {
 public:
  AudioEncoderBase();
  virtual ~AudioEncoderBase();

  AudioEncoderBase(const AudioEncoderBase&) = delete;
  AudioEncoderBase& operator=(const AudioEncoderBase&) = delete;

  int32_t Open(const AudioEncParams& params);
  void Close();
  // The out frame views the encoder's buffer until the next call; its
  // seq_number is the PCM frame's whatever the result.
  int32_t EncodeOneFrame(const AudioFrame& pcm, AudioFrame& out);
  // Rate, channels and bits cannot change while open (each logged, the
  // rest still applied); returns the last failure or 0. In-band FEC stays.
  int32_t Reconfig(const AudioEncParams& params);
  int32_t SetBitrate(int32_t bitrate);
  int32_t SetFrameLength(int32_t ms);
  AudioEncParams GetEncParams() const { return params_; }
  bool opened() const { return opened_; }

  virtual int32_t SetInbandFecLevel(int32_t level) = 0;
  // PCM bytes one encode call consumes.
  virtual int32_t GetFrameSizeInBytes() = 0;

 protected:
  virtual int32_t OpenInternal(const AudioEncParams& params) = 0;
  virtual void CloseInternal() = 0;
  virtual int32_t EncodeOneFrameInternal(const AudioFrame& pcm, AudioFrame& out) = 0;
  virtual int32_t SetBitrateInternal(int32_t bitrate) = 0;
  virtual int32_t SetFrameLengthInternal(int32_t ms) = 0;
  virtual void UpdateBitrateMeter(int32_t bytes, int64_t now_ms);

  AudioEncParams params_;
  bool opened_ = false;

 private:
  std::unique_ptr<RateStatistics> meter_;
  uint64_t last_report_ms_;
  ZoCStatusModule status_;
};

}  // namespace zomirel::audio
