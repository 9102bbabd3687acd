// The one record audio moves in: PCM from capture to the encoder, encoded
// packets to the network and back, decoded PCM to the mixer. It carries the
// format of its contents and a buffer it may own (malloc'd, freed here) or
// only view (owned by someone else, never freed or resized here).
#pragma once

#include <cstdint>

namespace zomirel {

class AudioFrame {
 public:
  AudioFrame() = default;
  // An owned zero-filled buffer of `capacity` bytes, nothing in it yet.
  explicit AudioFrame(int32_t capacity);
  virtual ~AudioFrame();

  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  // Attaches `data` without copying; a different buffer the frame owned is
  // freed first. capacity, data_size and frame_size_byte all become `size`.
  void SetBuffer(uint8_t* data, int32_t size, bool owned);
  // Ensures capacity >= n. A viewed buffer is replaced by an owned copy of
  // its valid bytes. False when the allocation fails (the frame is unchanged).
  bool Reserve(int32_t n);
  // Appends n bytes; returns n, or 0 (nothing changed) for null data, n < 1
  // or a failed growth.
  int32_t AppendData(const uint8_t* data, int32_t n);
  // Copies every field except the buffer and its bookkeeping.
  void CopyInfoFrom(const AudioFrame& other);
  // Deep copy of bytes and information. A large enough viewed buffer is
  // written in place and stays a view.
  bool CopyFrom(const AudioFrame& other);

  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bits = 0;
  int32_t frame_size_ms = 20;
  int32_t frame_size_byte = 0;
  bool frame_size_desc_byte = false;
  int32_t samples_per_channel = 0;
  bool has_ulvo_header = false;
  uint32_t timestamp_ms = 0;
  uint32_t timestamp_sample = 0;
  uint16_t seq_number = 0;
  int32_t packet_type = 0;
  int32_t codec_format = 0;
  int32_t frame_type = 0;
  int32_t stream_format = 0;
  uint16_t energy = 0;

  uint8_t* buffer = nullptr;
  int32_t data_size = 0;
  int32_t capacity = 0;
  bool is_buffer_malloc_by_self = false;
};

// Applies CopyInfoFrom to `destination`; the source comes first.
void CopyAudioFrameInfo(const AudioFrame& source, AudioFrame& destination);

// Codec formats carried in codec_format.
inline constexpr int32_t kAudioCodecMp3 = 2;
inline constexpr int32_t kAudioCodecAac = 10;
inline constexpr int32_t kAudioCodecOpus = 11;
inline constexpr int32_t kAudioCodecPcm = 99;

// Frame types carried in frame_type.
inline constexpr int32_t kAudioFrameMedia = 1;
inline constexpr int32_t kAudioFrameFec = 2;
inline constexpr int32_t kAudioFrameMediaLike = 3;
inline constexpr int32_t kAudioFrameEos = 4;

}  // namespace zomirel
