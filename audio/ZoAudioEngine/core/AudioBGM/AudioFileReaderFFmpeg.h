// The music reader over FFmpeg: the last audio track of a local file or a
// network stream, decoded and converted to 16-bit interleaved PCM of the
// output format. Local files without an extension are opened through the
// extension repairer's link.
//
// What FFmpeg may open is fenced in, because a path is outside input: a
// local path opens only with the "file" protocol, a URL only with the
// protocols its scheme needs (http/https/rtmp/rtsp, case-insensitive), and
// only audio container demuxers are allowed, so no "concat:", "subfile:",
// "pipe:", playlist or other indirection can reach another file. Any other
// scheme, and a path that is not a readable file, is refused by Open. A TLS
// server must present a certificate that verifies for its host name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReader.h"
#include "audio/ZoAudioEngine/core/AudioBGM/ZoCAudioFileExtensionRepairer.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;

namespace zomirel::audio {

class AudioFileReaderFFmpeg : public AudioFileReader {
 public:
  // A stalled network read fails after this long.
  static constexpr int64_t kNetworkTimeoutUs = 10'000'000;
  static constexpr const char* kLocalProtocols = "file";
  static constexpr const char* kHttpProtocols = "http,https,tls,tcp";
  // The container formats music comes in; no playlist or concatenation.
  static constexpr const char* kAudioFormats =
      "mp3,aac,mov,wav,w64,flac,ogg,matroska,asf,aiff,caf,amr,ac3,eac3,ape,wv,tta,au,mpc,mpc8,flv,live_flv,rtsp";

  AudioFileReaderFFmpeg();
  ~AudioFileReaderFFmpeg() override;
  AudioFileReaderFFmpeg(const AudioFileReaderFFmpeg&) = delete;
  AudioFileReaderFFmpeg& operator=(const AudioFileReaderFFmpeg&) = delete;

  bool Open(const std::string& path) override;
  void Close() override;
  bool Seek(uint64_t ms) override;
  void SetOutputFormat(int32_t sample_rate, int32_t channels) override;
  void SetCallback(AudioDecodeCallback* callback) override;
  void Decode() override;
  int64_t GetDuration() override;

  // The roots a TLS server must chain to; empty (the default) means the
  // system's store. Servers are always verified.
  static void SetTrustedCaFile(const std::string& path);

  // http, https, rtmp or rtsp, in any case.
  static bool IsNetStream(const std::string& path);
  static bool IsFileUrl(const std::string& path);
  // The protocols a network URL may use; empty for any other scheme.
  static std::string NetworkProtocols(const std::string& url);
  // The path currently open (the repairer's link for a repaired file).
  const std::string& opened_url() const { return opened_url_; }

 private:
  bool OpenInput(const std::string& url, const std::string& protocols, bool network);
  // False when the frame lies wholly before a seek target.
  bool Convert(AVFrame* frame);
  bool EnsureResampler(const AVFrame* frame);
  void ReportError(int code);
  void Release();
  static int Interrupt(void* opaque);

  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_index_ = -1;
  int32_t sample_rate_ = 48000;
  int32_t channels_ = 2;
  int32_t swr_in_rate_ = 0;
  int32_t swr_in_format_ = -1;
  int32_t swr_in_channels_ = 0;
  AudioFrame output_;
  std::unique_ptr<ZoCAudioFileExtensionRepairer> file_repairer_;
  AudioDecodeCallback* callback_ = nullptr;
  std::string opened_url_;
  bool draining_ = false;
  bool resampler_flushed_ = false;
  bool reading_completed_ = false;
  int failed_code_ = 0;
  // Stream time before which decoded audio is dropped after a seek.
  int64_t skip_until_ = 0;
  bool skipping_ = false;
  std::atomic<bool> closing_{false};
};

}  // namespace zomirel::audio
