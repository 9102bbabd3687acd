/*
 * Sanitises a callback format one field at a time, so that a bad rate costs neither the channel
 * count nor the length, and merges a partly filled format with that of the source.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/DataCallbackFormat.h"

namespace zomirel::audio {

bool DataCallbackFormat::IsSupportedRate(uint32_t rate) {
  return rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000;
}
bool DataCallbackFormat::IsSupportedChannels(uint32_t channel_count) {
  return channel_count == 1 || channel_count == 2;
}
bool DataCallbackFormat::IsSupportedLength(uint32_t samples) { return samples >= 160 && samples <= 8192; }

void DataCallbackFormat::Set(uint32_t rate, uint32_t channel_count, uint32_t samples) {
  sample_rate = IsSupportedRate(rate) ? rate : 0;
  channels = IsSupportedChannels(channel_count) ? channel_count : 0;
  length = IsSupportedLength(samples) ? samples : 0;
}

DataCallbackFormat DataCallbackFormat::FromAudioFrame(const AudioFrame& frame) {
  // Bytes for one sample on every channel. 16-bit stereo gives 4, so 1920 bytes are 480 samples; a
  // frame with 0 bits or channels gives 0, which the next line must not divide by.
  const int32_t frame_bytes = (frame.bits * frame.channels) / 8;
  const int32_t samples = frame_bytes >= 1 ? frame.data_size / frame_bytes : 0;
  DataCallbackFormat format;
  format.Set(static_cast<uint32_t>(frame.sample_rate), static_cast<uint32_t>(frame.channels),
             static_cast<uint32_t>(samples));
  return format;
}

DataCallbackFormat DataCallbackFormat::FillFrom(const DataCallbackFormat& raw) const {
  // Works on a copy, so the stored target keeps its zeros and can be filled again when the source
  // changes.
  DataCallbackFormat eff = *this;
  if (!IsSupportedRate(eff.sample_rate)) eff.sample_rate = IsSupportedRate(raw.sample_rate) ? raw.sample_rate : 0;
  if (!IsSupportedChannels(eff.channels)) eff.channels = IsSupportedChannels(raw.channels) ? raw.channels : 0;
  // The length is taken over in samples, not as a duration: 480 samples from a 48000 Hz source
  // last 30 ms at a target rate of 16000.
  if (!IsSupportedLength(eff.length)) eff.length = IsSupportedLength(raw.length) ? raw.length : 0;
  return eff;
}

bool DataCallbackFormat::IsInvalid() const {
  return !IsSupportedRate(sample_rate) && !IsSupportedChannels(channels) && !IsSupportedLength(length);
}

std::string DataCallbackFormat::Describe() const {
  return "[sample_rate:" + std::to_string(sample_rate) + " channels:" + std::to_string(channels) +
         " length:" + std::to_string(length) + "]";
}

}  // namespace zomirel::audio
