// The one buffering element through which every PCM source reaches a mix:
// a producer writes frames of any format from its thread, a consumer reads
// whole blocks in its own format, with conversion, software volume, mute,
// level metering and a presentation time stamp per block.
//
// One lock covers every buffer operation, conversion and the read callback
// included: a read callback must not call back into the same track.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCWebRtcRingBuffer.h"

namespace zomirel::audio {

class AudioTrackBase {
 public:
  static constexpr int32_t kMaxVolume = AudioVolumeController::kMaxVolume;
  // Ids run 0..kTrackIdModulo-1 and are never shared by two live tracks.
  static constexpr uint32_t kTrackIdModulo = 10000;
  // A written time stamp this far from the computed one re-bases the output.
  static constexpr uint32_t kTimestampToleranceMs = 150;
  // Output time stamps grow by at least this much per block.
  static constexpr uint32_t kMinTimestampStepMs = 2;

  // No ring for a size of 0 or below: every buffer operation then fails.
  explicit AudioTrackBase(int32_t ring_bytes);
  virtual ~AudioTrackBase();
  AudioTrackBase(const AudioTrackBase&) = delete;
  AudioTrackBase& operator=(const AudioTrackBase&) = delete;

  // One block in `format`'s rate, channels and bits, handed to on_data for
  // the call's duration. Returns the delivered bytes; 0 when less than a
  // whole block is buffered (the ring is then untouched).
  virtual int32_t ReadData(const AudioFrame& format, const std::function<void(AudioFrame*)>& on_data = {});
  // The same read into `frame` itself; without conversion the frame views
  // the track's storage until the next operation on the track.
  virtual int32_t UnsafeReadData(AudioFrame* frame);
  // Bytes stored; 0 for an empty frame or one dropped whole for lack of
  // room; -1 for a null frame or a missing ring. A new format discards
  // everything buffered in the old one.
  virtual int32_t WriteData(const AudioFrame* frame);
  virtual uint32_t AvailableWriteSize();
  virtual uint32_t AvailableReadSize();
  virtual int32_t AvailableReadDurationInMs();
  virtual int32_t GetReadPosition();
  virtual int32_t GetWritePosition();
  // Moves the read position by n bytes (negative: back), clamped to what
  // the ring holds; returns the bytes moved.
  virtual int32_t MoveReadPosition(int32_t n);
  virtual uint64_t GetReadBytes();
  virtual void ResetReadBytes();
  // New ring size in bytes, or 0 when it cannot be resized.
  virtual int32_t AdjustBufferSize(int32_t bytes);
  virtual void Reset();
  // Percent, 0 to 150; values outside are clamped.
  virtual void SetVolume(int32_t volume);
  virtual int32_t GetVolume();
  // Highest 0..100 level read since the last call; 0 while muted.
  virtual int32_t GetVolumeLevel();
  // The loudest sample magnitude of the last two seconds read.
  virtual int32_t GetEnergy();
  virtual void EnableVolumeEvaluation(bool enable);
  virtual void SetMute(bool mute);
  // Silence out, but the level is still measured.
  virtual void SetMuteInSpeaker(bool mute);
  void EnableTimestampResetLog(bool enable);

  // The jitter buffers' pull: up to frame_size_ms of `frame`'s rate and
  // channels (the input's where a field is 0), fewer when fewer are held,
  // copied into the frame's own buffer. 0 while paused.
  int32_t UnsafeRead(AudioFrame& frame);
  void Pause(bool paused);
  uint32_t audio_track_id() const { return audio_track_id_; }
  bool mute() const { return mute_.load(); }
  bool speaker_mute() const { return mute_in_speaker_.load(); }
  uint64_t dropped_bytes() const;

 private:
  static uint32_t AcquireTrackId();
  static void ReleaseTrackId(uint32_t id);
  void CreateRingBuffer(int32_t size);
  void FreeRingBuffer();
  // Bytes of one block for a reader asking in `format`.
  int32_t BlockBytesLocked(const AudioFrame& format) const;
  // Takes n bytes into scratch_ and converts them for the reader into
  // `out` (or points `out` at them when view_ok and no conversion is due).
  // Returns the bytes delivered.
  int32_t ReadBlockLocked(int32_t n, int32_t out_rate, int32_t out_channels, bool view_ok, AudioFrame& out);
  void PostProcessLocked(AudioFrame& frame);
  uint32_t GetCurrentTS(uint32_t consumed, const AudioFrame& out);
  void ClearTimestampsLocked();

  const uint32_t audio_track_id_;
  mutable std::mutex mutex_;
  AudioVolumeController volume_;
  std::atomic<bool> mute_{false};
  std::atomic<bool> mute_in_speaker_{false};
  std::atomic<bool> volume_evaluation_{true};
  ZoCVolumeLevelS16 level_;
  ZoCWebRtcRingBuffer* ring_ = nullptr;
  AudioFrame scratch_;
  int32_t input_sample_rate_ = 0;
  int32_t input_channels_ = 0;
  int32_t input_bits_ = 0;
  uint64_t read_bytes_ = 0;
  SilkResampler resampler_;
  bool has_data_ = false;
  bool paused_ = false;
  std::deque<uint32_t> timestamps_;
  AudioFrame last_frame_info_;
  uint32_t base_timestamp_ = 0;
  uint32_t delivered_bytes_ = 0;
  uint32_t unread_bytes_ = 0;
  uint32_t last_frame_size_ = 0;
  uint32_t last_timestamp_ = 0;
  uint32_t dropped_since_warning_ = 0;
  uint64_t dropped_total_ = 0;
  uint64_t last_drop_warning_ms_ = 0;
  std::atomic<bool> timestamp_reset_log_{false};
  uint64_t last_timestamp_warning_ms_ = 0;
};

}  // namespace zomirel::audio
