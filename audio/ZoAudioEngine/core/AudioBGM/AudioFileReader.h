// Decodes a music file or a network stream into 16-bit interleaved PCM of
// a chosen rate and channel count, one chunk per Decode call. Every answer
// (a chunk, the end of the data, an error) comes through the callback
// before Decode returns, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioDecodeCallback {
 public:
  virtual ~AudioDecodeCallback() = default;
  // The frame is the reader's and valid for the call only.
  virtual void OnDecodeData(AudioFrame* frame) = 0;
  virtual void OnDecodeError(int32_t code, const std::string& message) = 0;
  virtual void OnDecodeEndOfFile() = 0;
};

class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;
  virtual bool Open(const std::string& path) = 0;
  virtual void Close() = 0;
  // Decoding continues from `ms`; always true.
  virtual bool Seek(uint64_t ms) = 0;
  virtual void SetOutputFormat(int32_t sample_rate, int32_t channels) = 0;
  // Not owned; set before the first Decode.
  virtual void SetCallback(AudioDecodeCallback* callback) = 0;
  virtual void Decode() = 0;
  virtual int64_t GetDuration() = 0;
};

}  // namespace zomirel::audio
