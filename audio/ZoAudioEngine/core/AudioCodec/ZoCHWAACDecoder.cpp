/*
 * Turns a stream of AAC packets into PCM frames of one fixed output format. A configuration packet
 * creates the ZoCHWAACCoreDecoder, and later data packets pass through it into the caller's output
 * frame. The opened_ flag decides which path DoDecode takes, and a configuration with a differing
 * rate or channel count closes the core and rebuilds it in the same call.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCHWAACDecoder.h"

#include <cstdlib>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr char kTag[] = "AudioEngine:ZoCHWAACDecoder";
}

ZoCHWAACDecoder::ZoCHWAACDecoder() = default;
ZoCHWAACDecoder::~ZoCHWAACDecoder() { CloseInternal(); }

bool ZoCHWAACDecoder::InitInternal(const AudioFrame& frame) {
  if (frame.buffer == nullptr || frame.data_size < 2) return false;
  const auto info = ParseAudioSpecificConfig(frame.buffer);
  const int32_t in_rate = GetSampleRateByIndex(info.sample_rate_index);
  out_channels_ = kOutChannels;
  out_sample_rate_ = kOutSampleRate;
  // A first estimate that DoDecode replaces with the real count. An input rate of half
  // kOutSampleRate gives 2048; an unknown rate falls back to 1024 and avoids a division by zero.
  samples_per_frame_ = in_rate > 0 ? 1024 * kOutSampleRate / in_rate : 1024;
  ZOC_LOGI("start hw audio decode, with audio info channel[I %d| O %d], samplerate[I %d| O %d]", info.channels,
           out_channels_, in_rate, out_sample_rate_);
  core_ = std::make_unique<ZoCHWAACCoreDecoder>();
  core_->setupAudioConverter(info.channels, in_rate, out_channels_, out_sample_rate_, 16);
  opened_ = true;
  return true;
}

// Leaves pts_ and initialised_ alone, so timestamps run on across a rebuild.
bool ZoCHWAACDecoder::CloseInternal() {
  core_.reset();
  out_channels_ = 0;
  opened_ = false;
  return true;
}

// The buffer must come from malloc, as it goes to free.
void ZoCHWAACDecoder::ReleaseBuffer(uint8_t** buffer) {
  if (buffer == nullptr) return;
  std::free(*buffer);
  *buffer = nullptr;
}

bool ZoCHWAACDecoder::Init(AudioFrame& frame) {
  // Other codecs and repeated calls succeed without touching the frame.
  if (frame.codec_format != kAudioCodecAac || initialised_) return true;
  if (!DecodeAacConfiguration(frame)) return false;
  initialised_ = true;
  frame.sample_rate = out_sample_rate_;
  frame.channels = out_channels_;
  return true;
}

bool ZoCHWAACDecoder::DoDecode(const AudioFrame& in, AudioFrame& out, int /*mode*/) {
  if (in.buffer == nullptr || in.data_size < 1) return false;
  const bool config = in.packet_type == kAudioPacketTypeAacConfig;
  if (config && opened_) {
    // The output format never changes; a configuration for another input
    // format rebuilds the converter.
    const auto info = in.data_size >= 2 ? ParseAudioSpecificConfig(in.buffer) : AudioSpecificConfigInfo{};
    // Values carried by the packet itself take precedence over the parsed configuration.
    const int32_t rate = in.sample_rate > 0 ? in.sample_rate : GetSampleRateByIndex(info.sample_rate_index);
    const int32_t channels = in.channels > 0 ? in.channels : info.channels;
    if (rate != kOutSampleRate || channels != kOutChannels) {
      ZOC_LOGW("%s when recv repeat aac seq header , need reInit decoder, samplerate[%d|%d] , channel [%d|%d]", kTag,
               kOutSampleRate, rate, kOutChannels, channels);
      // Clears opened_, so control falls into the block below and initialises from this same
      // packet.
      CloseInternal();
    } else {
      out.data_size = 0;
      return true;
    }
  }
  if (!opened_) {
    // Data arriving before any configuration is dropped and reported as success, with the output
    // frame left unchanged.
    if (!config) return true;
    if (!InitInternal(in)) {
      ZOC_LOGE("%s init hw aac decoder failed!", kTag);
      return false;
    }
    out.data_size = 0;
    out.bits = 16;
    out.channels = out_channels_;
    out.sample_rate = out_sample_rate_;
    return true;
  }
  std::vector<uint8_t> pcm = core_ ? core_->decodeAudioFrame(in.buffer, in.data_size, pts_++) : std::vector<uint8_t>();
  // Two bytes per sample: 4096 bytes in two channels are 1024 samples per channel. The division
  // relies on out_channels_ being non-zero, which holds while opened_ is set.
  samples_per_frame_ = static_cast<int32_t>(pcm.size()) / 2 / out_channels_;
  if (pcm.empty()) return false;
  out.data_size = 0;
  if (!out.is_buffer_malloc_by_self) out.SetBuffer(nullptr, 0, false);
  if (out.AppendData(pcm.data(), static_cast<int32_t>(pcm.size())) == 0) return false;
  out.bits = 16;
  out.channels = out_channels_;
  out.sample_rate = out_sample_rate_;
  out.samples_per_channel = samples_per_frame_;
  return true;
}

}  // namespace zomirel::audio
