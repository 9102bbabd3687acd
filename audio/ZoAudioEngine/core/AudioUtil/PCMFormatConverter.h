// Turns raw 16-bit PCM frames of whatever format the engine produces into
// frames of the format an application asked for, hands each to a sink, and
// optionally converts what the sink left in them back into the raw format so
// the application's changes flow on. Not synchronised: the owner serialises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameRingBuffer.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataCallbackFormat.h"
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"

namespace zomirel::audio {

class PCMFormatConverter {
 public:
  // None (logged " invalid format!") when no field of `target` is supported.
  static std::unique_ptr<PCMFormatConverter> Create(const DataCallbackFormat& target, AudioFrameCallback* sink,
                                                    bool write_back, const std::string& name);
  virtual ~PCMFormatConverter();

  // Notes the raw format (a new rate or channel count drops all buffered
  // audio) and tells whether such frames need converting.
  bool NeedConvert(const DataCallbackFormat& raw);
  // Converts one raw frame and delivers every finished target frame.
  void PushFrame(AudioFrame& frame);
  // Written-back frames ready in the raw format.
  int AvailableFrameCount() const;
  // The next written-back frame, or an empty one (false). A frame that views
  // converter memory is valid until the next push.
  bool PopFrame(AudioFrame& out);

  const DataCallbackFormat& target() const { return target_; }
  const DataCallbackFormat& effective_target() const { return effective_; }

 private:
  PCMFormatConverter(const DataCallbackFormat& target, AudioFrameCallback* sink, bool write_back);
  bool RateChange() const;
  bool ChannelChange() const;
  bool FormatChange() const { return RateChange() || ChannelChange(); }
  bool LengthChange() const;
  int32_t TargetRate() const;
  int32_t TargetChannels() const;
  AudioFrame* Resample(AudioFrame& frame);
  void Reframe(AudioFrame& frame);
  void OnConvertedFrame(AudioFrame& frame);
  int32_t RawFrameBytes() const;

  AudioFrameCallback* sink_;
  DataCallbackFormat raw_;
  DataCallbackFormat target_;
  DataCallbackFormat effective_;
  AudioFrame raw_info_;
  bool write_back_;
  std::unique_ptr<SilkResampler> forward_resampler_;
  std::unique_ptr<AudioFrame> forward_frame_;
  std::unique_ptr<AudioFrameRingBuffer> forward_ring_;
  std::unique_ptr<SilkResampler> backward_resampler_;
  std::unique_ptr<AudioFrameRingBuffer> backward_ring_;
  std::unique_ptr<AudioFrame> backward_frame_;
};

}  // namespace zomirel::audio
