/*
 * Decodes AAC or MP3 packets with FFmpeg into interleaved 16-bit PCM. DoDecode opens the codec on
 * the first packet it gets; an AAC configuration frame supplies the codec's extradata and yields
 * no sound, and one with a different format closes the codec and opens it again. Each decoded
 * frame goes through Convert, which sets up the resampler on the first frame after opening and
 * appends to one PCM vector. The result is copied into a malloc'd buffer that the out frame owns.
 * CloseInternal brings the object back to the unopened state from any point.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/FFmpegAACDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <cstdlib>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr char kFFmpegAACDecoderTag[] = "AudioEngine:FFmpegAACDecoder";

bool IsConfig(const AudioFrame& f) { return f.packet_type == kAudioPacketTypeAacConfig; }

// Rate and channels an AAC configuration frame describes: its own fields
// when set, else what its AudioSpecificConfig says.
void ConfigFormat(const AudioFrame& f, int32_t* rate, int32_t* channels) {
  *rate = f.sample_rate;
  *channels = f.channels;
  // An AudioSpecificConfig needs at least two bytes. It fills only what the frame left at zero or
  // below: a frame with rate 48000 and channels 0 keeps its rate and takes the channels from the
  // configuration.
  if (f.buffer != nullptr && f.data_size >= 2) {
    const auto info = ParseAudioSpecificConfig(f.buffer);
    if (*rate <= 0) *rate = GetSampleRateByIndex(info.sample_rate_index);
    if (*channels <= 0) *channels = info.channels;
  }
}
}  // namespace

FFmpegAACDecoder::FFmpegAACDecoder(int32_t codec_format) : codec_format_(codec_format) {}

FFmpegAACDecoder::~FFmpegAACDecoder() { CloseInternal(); }

const char* FFmpegAACDecoder::codec_name() const {
  return (context_ != nullptr && context_->codec != nullptr) ? context_->codec->name : "";
}

// Opens the codec for codec_format_, with the configuration when the frame carries one. Failures
// after the context exists go through CloseInternal, so nothing half-built remains and a later
// packet can try again.
bool FFmpegAACDecoder::InitInternal(const AudioFrame& frame) {
  ZOC_LOGI("%s soft aac dec : init audio decoder , audio type:%d", kFFmpegAACDecoderTag, codec_format_);
  const AVCodec* codec = nullptr;
  if (codec_format_ == kAudioCodecAac) codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (codec_format_ == kAudioCodecMp3) codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
  if (codec == nullptr) {
    ZOC_LOGE("%s ffmpeg could't find Audio decoder", kFFmpegAACDecoderTag);
    return false;
  }
  context_ = avcodec_alloc_context3(codec);
  if (context_ == nullptr) {
    ZOC_LOGE("%s malloc failed", kFFmpegAACDecoderTag);
    return false;
  }
  if (codec_format_ == kAudioCodecAac && IsConfig(frame) && frame.buffer != nullptr && frame.data_size > 0) {
    // The context frees its extradata with FFmpeg's allocator, so it must come from there too.
    // FFmpeg's bit readers may run past the end, hence the zeroed padding, which extradata_size
    // does not count.
    context_->extradata =
        static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(frame.data_size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context_->extradata == nullptr) {
      ZOC_LOGE("%s malloc failed", kFFmpegAACDecoderTag);
      CloseInternal();
      return false;
    }
    std::memcpy(context_->extradata, frame.buffer, static_cast<size_t>(frame.data_size));
    context_->extradata_size = frame.data_size;
  }
  // The extradata has to be in place by now, because the codec reads it while opening.
  const int err = avcodec_open2(context_, codec, nullptr);
  if (err < 0) {
    ZOC_LOGE("%s Could not open codec[%d].\n", kFFmpegAACDecoderTag, err);
    CloseInternal();
    return false;
  }
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (packet_ == nullptr || frame_ == nullptr) {
    ZOC_LOGE("%s malloc failed", kFFmpegAACDecoderTag);
    CloseInternal();
    return false;
  }
  opened_ = true;
  ZOC_LOGI("%s create aac decoder success!", kFFmpegAACDecoderTag);
  return true;
}

// The FFmpeg free functions accept null and reset the pointers they are given, so this works on a
// partly opened decoder and when called twice. Dropping swr_ makes Convert build a new one for the
// next format.
bool FFmpegAACDecoder::CloseInternal() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);  // frees the extradata too
  swr_free(&swr_);
  channels_ = 0;
  opened_ = false;
  return true;
}

void FFmpegAACDecoder::ReleaseBuffer(uint8_t** buffer) {
  if (buffer == nullptr) return;
  // Matches the malloc in DoDecode; FFmpeg's own free must not be used on these buffers.
  std::free(*buffer);
  *buffer = nullptr;
}

// Takes the format from the first AAC frame that parses and writes it back into the frame. Other
// codecs and later calls return true with the frame unchanged; after a failure the next call tries
// again.
bool FFmpegAACDecoder::Init(AudioFrame& frame) {
  if (frame.codec_format != kAudioCodecAac || initialised_) return true;
  if (!DecodeAacConfiguration(frame)) return false;
  initialised_ = true;
  frame.sample_rate = sample_rate_;
  frame.channels = channels_;
  return true;
}

// True with data_size 0 means a configuration was taken in. False covers errors, but also a packet
// that produced no frame yet.
bool FFmpegAACDecoder::DoDecode(const AudioFrame& in, AudioFrame& out, int /*mode*/) {
  if (in.buffer == nullptr || in.data_size < 1) return false;
  const bool config = codec_format_ == kAudioCodecAac && IsConfig(in);
  if (config && opened_) {
    int32_t rate, channels;
    ConfigFormat(in, &rate, &channels);
    // FFmpeg fills the context's rate only with the first decoded frame; the
    // format this decoder reports is the one it was opened for.
    if (rate != sample_rate_ || channels != channels_) {
      ZOC_LOGW("%s when recv repeat aac seq header , need reInit decoder, samplerate[%d|%d] , channel [%d|%d]", kFFmpegAACDecoderTag,
               sample_rate_, rate, channels_, channels);
      CloseInternal();
    } else {
      // The same configuration again: nothing to decode.
      out.data_size = 0;
      return true;
    }
  }
  // Also reached right after the close above, so the changed configuration that caused it becomes
  // the new extradata.
  if (!opened_) {
    if (!InitInternal(in)) {
      ZOC_LOGE("%s init soft aac decoder failed!", kFFmpegAACDecoderTag);
      return false;
    }
    if (config) {
      // Zeroed first, so a configuration under two bytes reports 0 for both instead of the
      // previous format.
      channels_ = 0;
      sample_rate_ = 0;
      if (in.data_size >= 2) {
        const auto info = ParseAudioSpecificConfig(in.buffer);
        channels_ = info.channels;
        sample_rate_ = GetSampleRateByIndex(info.sample_rate_index);
      }
      out.data_size = 0;
      out.sample_rate = sample_rate_;
      out.channels = channels_;
      ZOC_LOGI("%s init soft aac decoder success input_data_sample_rate_:%d, input_data_channel_:%d!", kFFmpegAACDecoderTag,
               sample_rate_, channels_);
      return true;
    }
  }
  if (in.data_size > kMaxInputSize) {
    ZOC_LOGW("%s invalid indata len[%d] ,so return", kFFmpegAACDecoderTag, in.data_size);
    return false;
  }
  // FFmpeg requires zeroed padding behind the packet data, which the caller's buffer does not
  // promise.
  padded_.assign(static_cast<size_t>(in.data_size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(padded_.data(), in.buffer, static_cast<size_t>(in.data_size));
  packet_->data = padded_.data();
  packet_->size = in.data_size;
  const int sent = avcodec_send_packet(context_, packet_);
  // The packet has no reference-counted buffer, so FFmpeg made its own copy if it needed one, and
  // the pointer into padded_ can be dropped.
  packet_->data = nullptr;
  packet_->size = 0;
  if (sent < 0) return false;
  std::vector<uint8_t> pcm;
  bool any = false;
  // One packet can give several frames or none. A negative result ends the loop, whether more
  // input is needed or decoding failed.
  for (;;) {
    const int err = avcodec_receive_frame(context_, frame_);
    if (err < 0) break;
    const bool ok = Convert(frame_, &pcm);
    // Released before ok is tested, so the early return does not keep the frame's data.
    av_frame_unref(frame_);
    if (!ok) return false;
    any = true;
  }
  if (!any || pcm.empty()) return false;
  auto* buf = static_cast<uint8_t*>(std::malloc(pcm.size()));
  if (buf == nullptr) return false;
  std::memcpy(buf, pcm.data(), pcm.size());
  out.SetBuffer(buf, static_cast<int32_t>(pcm.size()), true);
  out.sample_rate = out_sample_rate_;
  out.channels = out_channels_;
  out.bits = 16;
  // Two bytes per sample and channel: 4096 bytes of stereo are 1024 samples per channel.
  out.samples_per_channel = static_cast<int32_t>(pcm.size()) / (2 * out_channels_);
  return true;
}

bool FFmpegAACDecoder::Convert(AVFrame* frame, std::vector<uint8_t>* pcm) {
  // The context's rate and layout are read here because the decoder settles them with its first
  // decoded frame.
  if (swr_ == nullptr) {
    const int32_t rate = context_ ? context_->sample_rate : 48000;
    const int32_t channels = context_ ? context_->ch_layout.nb_channels : 1;
    ZOC_LOGI("%s aac soft dec first frame success with audio info : input_data_channel_[%d] , input_data_sample_rate_ [%d]",
             kFFmpegAACDecoderTag, channels, rate);
    channels_ = channels;
    sample_rate_ = rate;
    out_sample_rate_ = rate;
    out_channels_ = channels;
    // Rate and layout are the same on both sides, so only the sample format changes, to
    // interleaved 16-bit.
    if (swr_alloc_set_opts2(&swr_, &context_->ch_layout, AV_SAMPLE_FMT_S16, rate, &context_->ch_layout,
                            context_->sample_fmt, rate, 0, nullptr) < 0 ||
        swr_init(swr_) < 0) {
      ZOC_LOGE("%sAudio ffmpeg decoder swr_alloc_set_opts err!", kFFmpegAACDecoderTag);
      // Leaves swr_ null, so the next frame tries the setup again.
      swr_free(&swr_);
      return false;
    }
  }
  // The resampler and the buffer sizes are fixed to channels_; a frame with another count would
  // not fit them.
  if (frame->nb_samples <= 0 || frame->data[0] == nullptr || frame->ch_layout.nb_channels != channels_) return false;
  // Room for samples still held in the resampler plus this frame, rounded up. With no delay and
  // equal rates, 1024 samples need 1024, or 4096 bytes in stereo.
  const int64_t capacity = av_rescale_rnd(swr_get_delay(swr_, frame->sample_rate) + frame->nb_samples,
                                          out_sample_rate_, frame->sample_rate, AV_ROUND_UP);
  const size_t offset = pcm->size();
  pcm->resize(offset + static_cast<size_t>(capacity) * out_channels_ * 2);
  // Taken after the resize, which may move the vector's storage.
  uint8_t* dst[1] = {pcm->data() + offset};
  const int converted = swr_convert(swr_, dst, static_cast<int>(capacity),
                                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (converted < 0) return false;
  // Cuts the vector back to what was really converted, so the next frame is appended without a
  // gap.
  pcm->resize(offset + static_cast<size_t>(converted) * out_channels_ * 2);
  samples_per_frame_ = frame->nb_samples;
  return true;
}

}  // namespace zomirel::audio
