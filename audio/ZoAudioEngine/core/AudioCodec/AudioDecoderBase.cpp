/*
 * Gives an AAC decoder its stream configuration by sending a configuration frame through the
 * subclass's own DoDecode, so configuration and media share one path.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

bool AudioDecoderBase::DecodeAacConfiguration(const AudioFrame& frame) {
  // Passed only because DoDecode needs an output frame; its content is dropped.
  AudioFrame out;
  if (frame.has_ulvo_header) {
    uint8_t asc[2];
    BuildAudioSpecificConfig(frame.sample_rate, frame.channels, asc);
    AudioFrame config;
    config.CopyInfoFrom(frame);
    config.packet_type = kAudioPacketTypeAacConfig;
    // asc lives on this stack frame, so config must not be used after the call.
    config.SetBuffer(asc, 2, false);
    return DoDecode(config, out, kAudioDecodeModeNormal);
  }
  if (frame.packet_type == kAudioPacketTypeAacConfig) return DoDecode(frame, out, kAudioDecodeModeNormal);
  ZOC_LOGW("%s audio frame is invalid, not receive aac header!", "AudioEngine:");
  return false;
}

}  // namespace zomirel::audio
