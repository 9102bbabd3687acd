// Re-blocking of one stream of audio sample buffers into 2048-byte mono
// 16-bit blocks, each stamped with the media time of its first sample.
//
// Input chunks are appended to one growing byte array; every chunk keeps its
// own start time, so a block that lies inside a chunk gets that chunk's time
// advanced by the bytes already taken, and a block that spans chunks gets the
// start time of the last chunk it touches. Only the first channel of an
// interleaved 16-bit input is kept; input at another sample rate than the
// queue's is skipped. Big-endian (or non-PCM) 16-bit input is byte-swapped.
//
// Not thread-safe: its owner (the replay mixer) serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/video/FormatDescription.h"
#include "platform/video/MediaTypes.h"
#include "platform/video/SampleBuffer.h"

namespace zomirel::api {

// `time` plus value/timescale seconds; exact when the time scales allow it.
platform::MediaTime AddMediaTime(const platform::MediaTime& time, int64_t value, int32_t timescale);
// -1, 0 or 1; invalid times compare as zero.
int CompareMediaTime(const platform::MediaTime& a, const platform::MediaTime& b);

// One run of PCM bytes as the platform's audio buffer record describes it.
struct AudioBufferRecord {
  uint32_t channels = 1;
  uint32_t byteSize = 0;
  const uint8_t* data = nullptr;
};

// One block of mono 16-bit PCM at 44.1 kHz with the time of its first sample.
class MyAudioBuffer {
 public:
  static constexpr int32_t kBytesPerSecond = 88200;

  MyAudioBuffer(const uint8_t* data, size_t size, platform::MediaTime time);
  MyAudioBuffer(const AudioBufferRecord& record, platform::MediaTime time);

  void appendAudioBuffer(const AudioBufferRecord& record);
  // byteSize / 88200 s.
  platform::MediaTime duration() const { return platform::MediaTime::Make(byteSize(), kBytesPerSecond); }

  uint32_t channels() const { return 1; }
  uint32_t byteSize() const { return static_cast<uint32_t>(bytes_.size()); }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  platform::MediaTime time() const { return time_; }
  void setTime(platform::MediaTime time) { time_ = time; }

 private:
  std::vector<uint8_t> bytes_;
  platform::MediaTime time_;
};

// One input chunk still (partly) in the queue's byte array.
struct MyBufferRange {
  uint64_t length = 0;
  platform::MediaTime time;
};

class ZoAudioBufferQueue {
 public:
  static constexpr uint32_t kBlockBytes = 2048;

  explicit ZoAudioBufferQueue(const platform::AudioStreamBasicDescription& asbd);

  // A sample buffer without an audio format or data is ignored.
  void push(const std::shared_ptr<platform::SampleBuffer>& sample);
  // Nothing for a record without data.
  void push(const AudioBufferRecord& record, platform::MediaTime time);
  // The oldest finished block; null when none.
  std::shared_ptr<MyAudioBuffer> pop();
  // Looks without taking.
  std::shared_ptr<MyAudioBuffer> front() const { return queue_.empty() ? nullptr : queue_.front(); }
  size_t count() const { return queue_.size(); }
  // The time of the next `bytes` bytes of input, consuming them from the
  // chunk list.
  platform::MediaTime findBestMatch(uint64_t bytes);
  void clear();

  // Bytes of input not yet cut into a block.
  size_t pendingBytes() const { return dataBuf_.size(); }
  const std::deque<MyBufferRange>& timeRanges() const { return timeRangeArray_; }
  double sampleRate() const { return sampleRate_; }
  void setSampleRate(double rate) { sampleRate_ = rate; }

 private:
  std::deque<std::shared_ptr<MyAudioBuffer>> queue_;
  std::vector<uint8_t> dataBuf_;
  std::deque<MyBufferRange> timeRangeArray_;
  platform::AudioStreamBasicDescription asbd_;
  double sampleRate_ = 44100;
};

}  // namespace zomirel::api
