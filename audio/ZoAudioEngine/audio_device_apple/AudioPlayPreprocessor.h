// Sits between the playout unit and the engine: the unit asks for buffers
// of any size in its own format (two channels of float at the device rate);
// the engine gives 16-bit audio in 10 ms pieces. The pre-processor pulls
// just enough 10 ms pieces from its delegate to cover each unit buffer,
// keeps the rest in a ring, and fills the buffer with exactly the requested
// samples, converted to float when the unit wants float. A change of the
// unit's rate or channels drops what the ring held.
//
// Called on the playout I/O thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataBasicDescription.h"
#include "audio/ZoAudioEngine/core/AudioUtil/UlvoAGCProcessorInterface.h"

namespace zomirel::audio {

class AudioPlayPreprocessedDelegate {
 public:
  virtual ~AudioPlayPreprocessedDelegate() = default;
  // Fills a 10 ms 16-bit frame (zeroed, data_size set) with audio to play;
  // data_size 0 says there is none.
  virtual void onGetDataToPlayPreprocess(AudioFrame* frame) = 0;
  // Whether pulled audio passes the gain control.
  virtual bool onGetVOIPModeState() { return false; }
};

class AudioPlayPreprocessor {
 public:
  static constexpr int32_t kPullMs = 10;
  // The model whose playout is levelled by gain control.
  static constexpr char kAGCDeviceName[] = "iPhone8,4";

  AudioPlayPreprocessor();
  AudioPlayPreprocessor(const AudioPlayPreprocessor&) = delete;
  AudioPlayPreprocessor& operator=(const AudioPlayPreprocessor&) = delete;

  // Fills the unit's (zeroed) buffer; it stays silent when no audio comes.
  void getData(AudioFrame* frame);
  void setDelegate(std::weak_ptr<AudioPlayPreprocessedDelegate> delegate) { _delegate = std::move(delegate); }

  int32_t BufferedBytes() const { return _ringBuffer ? _ringBuffer->AvailableReadBytes() : 0; }
  bool hasAGCProcessor() const { return _AGCProcessor != nullptr; }

 private:
  bool TakePiece(const DataBasicDescription& format, int32_t samples, AudioFrame& piece);
  void TopUp(const DataBasicDescription& format);
  static void WriteInto(const AudioFrame& piece, AudioFrame* frame);
  void AGCProcess(AudioFrame& frame);

  std::unique_ptr<AudioFrameRingBuffer> _ringBuffer;
  AudioFrame _getDelegateDataHelpBuffer;
  std::unique_ptr<UlvoAGCProcessorInterface> _AGCProcessor;
  int32_t _getDataLengthBytes = 0;
  std::weak_ptr<AudioPlayPreprocessedDelegate> _delegate;
  DataBasicDescription _getDataDescription;
};

}  // namespace zomirel::audio
