/*
 * Opens a local file or a network stream with FFmpeg, decodes one audio stream of it and converts
 * it to 16-bit interleaved PCM. Open sorts the path into stream, file or refused, and OpenInput
 * builds the demuxer and the decoder. Decode then pulls frames, feeding packets as the decoder
 * asks for them, and Convert resamples each into `output_`, which goes to the callback. Seek jumps
 * to a point at or before the target and leaves it to Convert to drop the surplus. End and error
 * are remembered, so later Decode calls repeat them until a Seek or a new Open.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReaderFFmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr const char* kReaderTag = "AudioEngine:";
constexpr int32_t kReaderBytesPerSample = 2;
// What a music file may declare. The resampler's tables grow with the input
// rate: a file claiming gigahertz would take gigabytes, so its audio is
// dropped instead.
constexpr int kReaderMinInputRate = 4000;
constexpr int kReaderMaxInputRate = 384000;
constexpr int kReaderMaxInputChannels = 64;

std::string LowerScheme(const std::string& url) {
  std::string lowered = url;
  const size_t colon = lowered.find("://");
  const size_t end = colon == std::string::npos ? 0 : colon;
  std::transform(lowered.begin(), lowered.begin() + static_cast<std::ptrdiff_t>(end), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered;
}

// Guards the CA path shared by all readers. TrustedCaFile returns a copy, so the lock is not held
// while a connection is opened, and a change takes effect with the next OpenInput.
std::mutex g_trusted_ca_mutex;
std::string g_trusted_ca_file;

std::string TrustedCaFile() {
  std::lock_guard<std::mutex> lock(g_trusted_ca_mutex);
  return g_trusted_ca_file;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string ErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

AudioFileReaderFFmpeg::AudioFileReaderFFmpeg() = default;

AudioFileReaderFFmpeg::~AudioFileReaderFFmpeg() {
  Release();
  ZOC_LOGI("Release - AudioFileReaderFFmpeg");
}

void AudioFileReaderFFmpeg::SetTrustedCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_trusted_ca_mutex);
  g_trusted_ca_file = path;
}

bool AudioFileReaderFFmpeg::IsNetStream(const std::string& path) {
  const std::string lowered = LowerScheme(path);
  return StartsWith(lowered, "http://") || StartsWith(lowered, "https://") || StartsWith(lowered, "rtmp://") ||
         StartsWith(lowered, "rtsp://");
}

bool AudioFileReaderFFmpeg::IsFileUrl(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while folders, pipes and devices do
  // not.
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

// The schemes here must match those of IsNetStream: one added there alone would be opened with an
// empty whitelist. RTSP also gets rtp and udp, over which its media travels.
std::string AudioFileReaderFFmpeg::NetworkProtocols(const std::string& url) {
  const std::string lowered = LowerScheme(url);
  if (StartsWith(lowered, "http://") || StartsWith(lowered, "https://")) return kHttpProtocols;
  if (StartsWith(lowered, "rtmp://")) return std::string(kHttpProtocols) + ",rtmp";
  if (StartsWith(lowered, "rtsp://")) return std::string(kHttpProtocols) + ",rtsp,rtp,udp";
  return {};
}

bool AudioFileReaderFFmpeg::Open(const std::string& path) {
  Release();
  // Close leaves this set, and Interrupt would then abort the new open at once.
  closing_ = false;
  // Streams are tested first, then files. Something like "concat:a|b" is neither and is refused
  // before FFmpeg sees it.
  if (IsNetStream(path)) return OpenInput(LowerScheme(path), NetworkProtocols(path), true);
  if (IsFileUrl(path)) {
    // Kept while reading: the link it may have made must outlive the open file.
    file_repairer_ = std::make_unique<ZoCAudioFileExtensionRepairer>(path);
    // "file:" keeps a name with a colon in it from being read as a protocol.
    return OpenInput("file:" + file_repairer_->RepairedFilePath(), kLocalProtocols, false);
  }
  ZOC_LOGE("%s, BGM path is neither a readable file nor an allowed stream url: %s", kReaderTag, path.c_str());
  return false;
}

bool AudioFileReaderFFmpeg::OpenInput(const std::string& url, const std::string& protocols, bool network) {
  // Allocated by hand so that the interrupt callback is in place before avformat_open_input can
  // block on the network.
  format_ = avformat_alloc_context();
  if (format_ == nullptr) return false;
  format_->interrupt_callback.callback = &AudioFileReaderFFmpeg::Interrupt;
  format_->interrupt_callback.opaque = this;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", protocols.c_str(), 0);
  av_dict_set(&options, "format_whitelist", kAudioFormats, 0);
  if (network) {
    av_dict_set_int(&options, "rw_timeout", kNetworkTimeoutUs, 0);
    av_dict_set(&options, "tls_verify", "1", 0);
    const std::string ca_file = TrustedCaFile();
    if (!ca_file.empty()) av_dict_set(&options, "ca_file", ca_file.c_str(), 0);
  }
  int result = avformat_open_input(&format_, url.c_str(), nullptr, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, so it is freed on
  // success and on failure.
  av_dict_free(&options);
  if (result < 0) {
    // avformat_open_input frees the context on failure.
    format_ = nullptr;
    ZOC_LOGE("%s, Failed to open %s: %s", kReaderTag, url.c_str(), ErrorText(result).c_str());
    Release();
    return false;
  }
  result = avformat_find_stream_info(format_, nullptr);
  if (result < 0) {
    ZOC_LOGE("%s, Failed to read stream info: %s", kReaderTag, ErrorText(result).c_str());
    Release();
    return false;
  }
  stream_index_ = -1;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    // Discarded streams, such as cover art or video, are skipped by the demuxer. The last audio
    // stream wins: with video, audio, audio the index ends at 2, and that one is switched back on
    // below.
    format_->streams[i]->discard = AVDISCARD_ALL;
    if (format_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream_index_ = static_cast<int>(i);
  }
  if (stream_index_ < 0) {
    ZOC_LOGE("%s, No Audio track in asset", kReaderTag);
    Release();
    return false;
  }
  AVStream* stream = format_->streams[stream_index_];
  stream->discard = AVDISCARD_DEFAULT;
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  codec_ = decoder == nullptr ? nullptr : avcodec_alloc_context3(decoder);
  if (codec_ == nullptr || avcodec_parameters_to_context(codec_, stream->codecpar) < 0 ||
      avcodec_open2(codec_, decoder, nullptr) < 0) {
    ZOC_LOGE("%s, No decoder for the audio track", kReaderTag);
    Release();
    return false;
  }
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  if (packet_ == nullptr || frame_ == nullptr) {
    Release();
    return false;
  }
  opened_url_ = url;
  // Release does not touch these flags. Left over from an earlier file, they would make Decode
  // report that file's end or error for the new one.
  draining_ = false;
  resampler_flushed_ = false;
  reading_completed_ = false;
  failed_code_ = 0;
  skipping_ = false;
  return true;
}

void AudioFileReaderFFmpeg::Close() {
  // Set before Release, so Interrupt answers 1 while the input is being closed.
  closing_ = true;
  Release();
}

// Each free call accepts null and leaves null behind, so this works on a half-opened reader and
// may run repeatedly.
void AudioFileReaderFFmpeg::Release() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  if (format_ != nullptr) avformat_close_input(&format_);
  swr_free(&swr_);
  swr_in_rate_ = 0;
  swr_in_format_ = -1;
  swr_in_channels_ = 0;
  stream_index_ = -1;
  opened_url_.clear();
  // Comes after the input is closed, because the repairer's link must last as long as the open
  // file.
  file_repairer_.reset();
}

// FFmpeg polls this during blocking input and output; 1 makes the call give up.
int AudioFileReaderFFmpeg::Interrupt(void* opaque) {
  return static_cast<AudioFileReaderFFmpeg*>(opaque)->closing_.load() ? 1 : 0;
}

bool AudioFileReaderFFmpeg::Seek(uint64_t ms) {
  if (format_ == nullptr || codec_ == nullptr) return true;
  AVStream* stream = format_->streams[stream_index_];
  // Milliseconds become ticks of the stream, counted from its own start: with a time base of
  // 1/44100, 1500 ms are 66150 ticks plus `start_time`.
  int64_t target = av_rescale_q(static_cast<int64_t>(ms), AVRational{1, 1000}, stream->time_base);
  if (stream->start_time != AV_NOPTS_VALUE) target += stream->start_time;
  const int result = av_seek_frame(format_, stream_index_, target, AVSEEK_FLAG_BACKWARD);
  if (result < 0) ZOC_LOGE("%s, Failed to seek to %llu ms: %s", kReaderTag, static_cast<unsigned long long>(ms),
                           ErrorText(result).c_str());
  // Drops frames the decoder still holds and takes it out of draining, without which it would
  // accept no packets after the end of the file. The resampler goes too, since it holds samples
  // from before the seek.
  avcodec_flush_buffers(codec_);
  swr_free(&swr_);
  swr_in_rate_ = 0;
  // Clearing end and error lets Decode deliver again after either, as a player that loops a file
  // needs. This happens even when the seek itself failed.
  draining_ = false;
  resampler_flushed_ = false;
  reading_completed_ = false;
  failed_code_ = 0;
  skip_until_ = target;
  skipping_ = true;
  return true;
}

void AudioFileReaderFFmpeg::SetOutputFormat(int32_t sample_rate, int32_t channels) {
  sample_rate_ = sample_rate;
  channels_ = channels;
  output_.sample_rate = sample_rate;
  output_.channels = channels;
  // The next frame builds a resampler for the new format; samples the old one still held are lost.
  swr_free(&swr_);
  swr_in_rate_ = 0;
}

void AudioFileReaderFFmpeg::SetCallback(AudioDecodeCallback* callback) { callback_ = callback; }

int64_t AudioFileReaderFFmpeg::GetDuration() {
  if (format_ == nullptr) return 0;
  // The container's duration is in microseconds: 3000000 / 1000 = 3000 ms. If it is unknown the
  // stream's own duration is used, and 0 means that neither is known.
  if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) return format_->duration / 1000;
  if (stream_index_ >= 0) {
    const AVStream* stream = format_->streams[stream_index_];
    if (stream->duration != AV_NOPTS_VALUE && stream->time_base.den != 0) {
      return av_rescale_q(stream->duration, stream->time_base, AVRational{1, 1000});
    }
  }
  return 0;
}

void AudioFileReaderFFmpeg::ReportError(int code) {
  failed_code_ = code;
  if (callback_ != nullptr) callback_->OnDecodeError(code, ErrorText(code));
}

// Loops until there is one answer for the callback: a chunk, the end or an error. A reader that is
// not open answers with the end.
void AudioFileReaderFFmpeg::Decode() {
  output_.data_size = 0;
  if (callback_ == nullptr) return;
  if (failed_code_ != 0) {
    ReportError(failed_code_);
    return;
  }
  if (format_ == nullptr || codec_ == nullptr || reading_completed_) {
    reading_completed_ = true;
    callback_->OnDecodeEndOfFile();
    return;
  }
  for (;;) {
    // Output is asked for before input. The decoder takes a new packet once it has answered
    // EAGAIN, and one packet may yield several frames.
    int result = avcodec_receive_frame(codec_, frame_);
    if (result == 0) {
      const bool delivered = Convert(frame_);
      av_frame_unref(frame_);
      // The frame lies before the seek target, was refused or gave no samples yet, so the next one
      // is tried.
      if (!delivered) continue;
      callback_->OnDecodeData(&output_);
      return;
    }
    if (result == AVERROR_EOF) {
      // What the resampler still holds is the last chunk.
      if (!resampler_flushed_ && swr_ != nullptr) {
        // Set before converting, so the tail is fetched once and the next Decode reports the end.
        resampler_flushed_ = true;
        if (Convert(nullptr)) {
          callback_->OnDecodeData(&output_);
          return;
        }
      }
      reading_completed_ = true;
      callback_->OnDecodeEndOfFile();
      return;
    }
    if (result != AVERROR(EAGAIN)) {
      ReportError(result);
      return;
    }
    result = av_read_frame(format_, packet_);
    if (result == AVERROR_EOF) {
      // A drained decoder that still asks for input has nothing more to give.
      if (draining_) {
        reading_completed_ = true;
        callback_->OnDecodeEndOfFile();
        return;
      }
      draining_ = true;
      // A null packet starts draining: the decoder hands out the frames it still holds and then
      // answers AVERROR_EOF.
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (result < 0) {
      ReportError(result);
      return;
    }
    if (packet_->stream_index != stream_index_) {
      av_packet_unref(packet_);
      continue;
    }
    result = avcodec_send_packet(codec_, packet_);
    av_packet_unref(packet_);
    if (result < 0 && result != AVERROR(EAGAIN)) {
      ReportError(result);
      return;
    }
  }
}

// The resampler is kept while rate, sample format and channel count stay the same, and rebuilt
// when a frame differs, which may happen in the middle of a file.
bool AudioFileReaderFFmpeg::EnsureResampler(const AVFrame* frame) {
  if (swr_ != nullptr && swr_in_rate_ == frame->sample_rate && swr_in_format_ == frame->format &&
      swr_in_channels_ == frame->ch_layout.nb_channels) {
    return true;
  }
  swr_free(&swr_);
  // A refused frame makes Convert return false and Decode move on. If this holds for the whole
  // file, the caller gets just the end of it.
  if (frame->sample_rate < kReaderMinInputRate || frame->sample_rate > kReaderMaxInputRate ||
      frame->ch_layout.nb_channels < 1 || frame->ch_layout.nb_channels > kReaderMaxInputChannels) {
    ZOC_LOGE("%s, Refused to convert %d Hz %d channels", kReaderTag, frame->sample_rate,
             frame->ch_layout.nb_channels);
    return false;
  }
  AVChannelLayout in_layout{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    // Such a frame tells its channel count but not their places, so the usual layout for that
    // count is assumed, stereo for 2.
    av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&in_layout, &frame->ch_layout);
  }
  AVChannelLayout out_layout{};
  av_channel_layout_default(&out_layout, channels_);
  const int result = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, sample_rate_, &in_layout,
                                         static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  av_channel_layout_uninit(&out_layout);
  // Mono goes to both sides at full level, as the mixes expect, not 3 dB down.
  if (result >= 0 && frame->ch_layout.nb_channels == 1) {
    // One factor per output channel for the single input: {1.0, 1.0} for stereo. It has to be set
    // before swr_init.
    const std::vector<double> ones(static_cast<size_t>(channels_), 1.0);
    swr_set_matrix(swr_, ones.data(), 1);
  }
  if (result < 0 || swr_init(swr_) < 0) {
    ZOC_LOGE("%s, Failed to convert %d Hz %d channels", kReaderTag, frame->sample_rate, frame->ch_layout.nb_channels);
    swr_free(&swr_);
    return false;
  }
  // Noted after success only; a failure leaves `swr_` null, so the next frame tries again.
  swr_in_rate_ = frame->sample_rate;
  swr_in_format_ = frame->format;
  swr_in_channels_ = frame->ch_layout.nb_channels;
  return true;
}

// A null frame flushes what the resampler holds. False means there is nothing to deliver, which
// also covers a failed conversion.
bool AudioFileReaderFFmpeg::Convert(AVFrame* frame) {
  int32_t drop_out_samples = 0;
  if (frame != nullptr) {
    const int64_t start = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (skipping_ && start != AV_NOPTS_VALUE && frame->sample_rate > 0) {
      const AVRational time_base = format_->streams[stream_index_]->time_base;
      // Say the target is 66150 at 44100 Hz and the frame starts at 65536 with 1024 samples. Then
      // 614 samples are too early, fewer than 1024, so the frame is kept and 614 * 48000 / 44100,
      // about 668 output samples, are cut from its front. A frame that starts at 64512 is 1638
      // early and is skipped whole.
      const int64_t drop = av_rescale_q(skip_until_ - start, time_base, AVRational{1, frame->sample_rate});
      if (drop >= frame->nb_samples) return false;
      if (drop > 0) drop_out_samples = static_cast<int32_t>(av_rescale(drop, sample_rate_, frame->sample_rate));
    }
    // The first frame that is kept ends the skipping. So does one without a timestamp, which is
    // delivered uncut.
    skipping_ = false;
    if (!EnsureResampler(frame)) return false;
  } else if (swr_ == nullptr) {
    return false;
  }
  const int in_samples = frame != nullptr ? frame->nb_samples : 0;
  // An upper bound that includes samples held from earlier calls; the real count comes from
  // swr_convert.
  const int capacity_samples = swr_get_out_samples(swr_, in_samples);
  if (capacity_samples <= 0) return false;
  const int32_t frame_bytes = channels_ * kReaderBytesPerSample;
  if (!output_.Reserve(capacity_samples * frame_bytes)) return false;
  uint8_t* out = output_.buffer;
  const int converted = swr_convert(swr_, &out, capacity_samples,
                                    frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                    in_samples);
  if (converted <= 0) return false;
  int32_t bytes = converted * frame_bytes;
  // The resampler may hold samples back and return fewer than were to be cut, so the cut is
  // limited to what is there. The rest moves to the front of the buffer, and as the two ranges can
  // overlap this takes memmove.
  const int32_t drop_bytes = std::min(drop_out_samples * frame_bytes, bytes);
  if (drop_bytes > 0) std::memmove(output_.buffer, output_.buffer + drop_bytes, static_cast<size_t>(bytes - drop_bytes));
  bytes -= drop_bytes;
  if (bytes <= 0) return false;
  output_.sample_rate = sample_rate_;
  output_.channels = channels_;
  output_.bits = 16;
  output_.data_size = bytes;
  output_.samples_per_channel = bytes / frame_bytes;
  // Rounded down: 1114 samples at 48000 Hz give 23 ms.
  output_.frame_size_ms = sample_rate_ > 0 ? output_.samples_per_channel * 1000 / sample_rate_ : 0;
  return true;
}

}  // namespace zomirel::audio
