// What the engine hands back to the application: the statistics snapshot
// made every 2 s with one record per local and remote stream, network
// quality and voice volume of a user, and the audio and video frames of the
// frame delegates, custom capture and custom rendering.
//
// Plain data holders. A property without a stated default starts at zero or
// empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zomirel::platform {
class PixelBuffer;
}  // namespace zomirel::platform

namespace zomirel::api {

// One local stream of the snapshot.
class QumoLocalStatistics {
 public:
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameRate = 0;
  uint32_t videoBitrate = 0;     // kbit/s
  uint32_t audioSampleRate = 0;  // Hz
  uint32_t audioBitrate = 0;     // kbit/s
  // QumoVideoStreamType: the internal small stream (3) is 1, sub (7) is 2,
  // anything else 0 (QumoStreamTypeFromInternal).
  int64_t streamType = 0;

  // "Size: 640 x 360, fps: 15, Video: 500Kbps, Audio: 48000 Hz, 64 Kbps, Type: 0".
  std::string description() const;
};

// One remote stream of the snapshot.
class QumoRemoteStatistics {
 public:
  std::string userId;
  uint32_t finalLoss = 0;  // percent
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frameRate = 0;
  uint32_t videoBitrate = 0;        // kbit/s
  uint32_t audioSampleRate = 0;     // Hz
  uint32_t audioBitrate = 0;        // kbit/s
  uint32_t jitterBufferDelay = 0;   // ms
  uint32_t point2PointDelay = 0;    // ms
  uint32_t audioTotalBlockTime = 0; // ms
  uint32_t audioBlockRate = 0;      // percent
  uint32_t videoTotalBlockTime = 0; // ms
  uint32_t videoBlockRate = 0;      // percent
  int64_t streamType = 0;           // QumoVideoStreamType

  // The fields in declaration order; "ms" runs straight into "Audio block"
  // as readers of existing logs expect.
  std::string description() const;
};

class QumoStatistics {
 public:
  uint32_t upLoss = 0;
  // Always 0 in the engine's snapshot.
  uint32_t downLoss = 0;
  uint32_t appCpu = 0;     // percent
  uint32_t systemCpu = 0;  // percent
  uint32_t rtt = 0;        // ms
  uint64_t receivedBytes = 0;
  uint64_t sentBytes = 0;
  std::vector<std::shared_ptr<const QumoLocalStatistics>> localStatistics;
  std::vector<std::shared_ptr<const QumoRemoteStatistics>> remoteStatistics;

  // CPU, round trip, bytes and both stream lists; the loss fields are left
  // out.
  std::string description() const;
};

class QumoQualityInfo {
 public:
  std::string userId;
  int64_t quality = 0;  // QumoQuality
};

class QumoVolumeInfo {
 public:
  std::string userId;
  uint64_t volume = 0;

  // Always a QumoVolumeInfo with the same user and volume.
  std::shared_ptr<QumoVolumeInfo> copy() const;
};

// Interleaved signed 16-bit PCM.
class QumoAudioFrame {
 public:
  // The samples. A frame handed to a delegate during an audio callback
  // refers to the audio engine's buffer and is valid only during the call;
  // a frame made with setOwnedData keeps its bytes for its whole life.
  std::span<const uint8_t> data;
  int64_t sampleRate = 48000;
  int32_t channels = 1;
  uint64_t timestamp = 0;  // ms

  // Takes the bytes and points `data` at them.
  void setOwnedData(std::vector<uint8_t> bytes);
  // Shares the bytes (no copy) and points `data` at them.
  void setSharedData(std::shared_ptr<const std::vector<uint8_t>> bytes);

 private:
  std::shared_ptr<const std::vector<uint8_t>> owned_;
};

class QumoVideoFrame {
 public:
  int64_t pixelFormat = 0;  // QumoVideoPixelFormat
  int64_t bufferType = 0;   // QumoVideoBufferType
  // The pixels when bufferType is 1; the frame does not keep it alive.
  platform::PixelBuffer* pixelBuffer = nullptr;
  // The pixels when bufferType is 2.
  std::shared_ptr<const std::vector<uint8_t>> data;
  uint64_t timestamp = 0;  // ms
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t rotation = 0;
  // GL texture when bufferType is 3.
  uint32_t textureId = 0;
};

}  // namespace zomirel::api
