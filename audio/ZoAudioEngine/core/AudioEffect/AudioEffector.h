// What every effect of the effect chain shares: frames are cut into whole
// 10 ms pieces (a piece spanning two frames is collected in a small cache)
// and each piece is handed to the effect, which appends its output to one
// output frame that persists from frame to frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioEffectorFrameCache {
 public:
  AudioEffectorFrameCache(int32_t piece_ms, int32_t sample_rate, int32_t channels);

  // The next whole piece of `frame` from `offset` on (advancing it), or null
  // when the rest is shorter than a piece; the rest is then kept here.
  const uint8_t* GetNextFrame(const AudioFrame& frame, uint32_t& offset);
  void StoreRestAudioData(const AudioFrame& frame, uint32_t offset);
  uint32_t frame_len() const { return frame_len_; }

 private:
  uint32_t frame_len_;
  std::vector<uint8_t> buffer_;
  uint32_t input_buffer_len_ = 0;
};

class AudioEffector {
 public:
  static constexpr int32_t kPieceMs = 10;

  AudioEffector(int32_t sample_rate, int32_t channels);
  virtual ~AudioEffector();
  AudioEffector(const AudioEffector&) = delete;
  AudioEffector& operator=(const AudioEffector&) = delete;

  // The frame becomes the effect's output when the effect worked on it.
  void Process(AudioFrame& frame);
  void ProcessTo(const AudioFrame& in, AudioFrame& out);

 protected:
  virtual bool CanProcess(const AudioFrame& frame) = 0;
  virtual void ProcessEffect(const uint8_t* piece, uint32_t length, AudioFrame& out) = 0;
  // Room for n more bytes behind out's data; false when it cannot grow.
  static bool EnsureCapacity(AudioFrame& out, int32_t n);

 private:
  bool ProcessInternal(const AudioFrame& frame);

  AudioEffectorFrameCache cache_;
  AudioFrame output_;
};

// The three effects the chain can hold; each returns a new owned object,
// or none when the effect cannot be made.
std::unique_ptr<AudioEffector> CreateAudioReverbEffector(int32_t type, int32_t sample_rate, int32_t channels);
std::unique_ptr<AudioEffector> CreateAudioVoiceChangerEffector(int32_t type, int32_t sample_rate, int32_t channels);
std::unique_ptr<AudioEffector> CreateAudioSpeedPitchEffector(int32_t sample_rate, int32_t channels, float speed,
                                                             float pitch);

// The speed/pitch effector's own setters, applied by the chain to the
// effector it already holds.
class AudioSpeedPitchControl {
 public:
  virtual ~AudioSpeedPitchControl() = default;
  virtual void SetRate(float speed) = 0;
  virtual void SetPitch(float octaves) = 0;
};

}  // namespace zomirel::audio
