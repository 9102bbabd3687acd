// Records what the user says (the local stream's capture after effects) and
// hears (the playout mix) into one file: AAC in ADTS framing, WAV or raw
// PCM, chosen by the file's extension. Every 200 ms the recorder's own
// thread mixes the buffered audio in 20 ms blocks and encodes and writes it;
// stopping writes what is still buffered, finishes the file and closes it.
// A recording with nothing in it leaves no file and reports a write failure.
//
// The two inputs only fill tracks, which lock themselves; every file,
// encoder and ring operation, Config's included, runs on the recorder's
// thread, so a new configuration never touches a file still being written.
// Config is refused while a recording runs. UnInit ends the recorder for
// good: it stops a recording as Stop does and joins the thread, and later
// calls are refused or ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/ZoCAudioFileWriteCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCWebRtcRingBuffer.h"
#include "basic/thread/MessageLoop.h"
#include "basic/thread/PeriodicTimer.h"

namespace zomirel::audio {

struct AudioFileWriteParams {
  float sample_rate = 48000.0f;
  int32_t channels = 1;
  int32_t bits = 16;
  std::string path;
};

class AudioFileWriteStream : public AudioFrameCallback, public std::enable_shared_from_this<AudioFileWriteStream> {
 public:
  static constexpr const char* kThreadName = "AudioFileWriteStreamThread";
  static constexpr int32_t kPeriodMs = 200;
  // The local side is recorded without the playout once this far ahead.
  static constexpr int32_t kSkewLimitMs = 200;
  static constexpr int32_t kRingBytes = 102400;
  static constexpr int32_t kBlockMs = 20;
  static constexpr int32_t kWavHeaderBytes = 44;
  static constexpr int32_t kAacBitrate = 71680;
  static constexpr int32_t kAacFrameMs = 21;

  // Results of Config and Start.
  static constexpr int32_t kErrBusy = -1;
  static constexpr int32_t kErrPath = -2;
  static constexpr int32_t kErrFormat = -3;
  // The recorder has no thread (UnInit, or made without one).
  static constexpr int32_t kErrClosed = -4;

  enum State : int32_t { kIdle = 0, kStarted = 1, kStopped = 3 };
  enum Format : int32_t { kNone = 0, kRawPcm = 1, kWav = 2, kAac = 3 };

  // Starts the recorder's thread; without one the recorder refuses every
  // recording (for callers that come after the end of the audio).
  explicit AudioFileWriteStream(bool with_thread = true);
  // Quits the thread; a file still open is finished first.
  ~AudioFileWriteStream() override;
  AudioFileWriteStream(const AudioFileWriteStream&) = delete;
  AudioFileWriteStream& operator=(const AudioFileWriteStream&) = delete;

  // Opens the file named by params.path (its folder is created when that
  // one level is missing) and the encoder its extension asks for. 0, or
  // kErrPath (empty path, folder or file unusable), kErrFormat (extension
  // other than aac, wav or pcm in any letter case, or a format the mix
  // cannot give), kErrBusy (a recording runs) or kErrClosed.
  int32_t Config(const AudioFileWriteParams& params);
  // 0, or kErrBusy while started, or kErrClosed.
  int32_t Start();
  void Stop();
  void SetCallback(std::weak_ptr<ZoCAudioFileWriteCallback> callback);
  // Further sources mixed in; a track replaces one with the same id.
  void AddTrack(std::weak_ptr<AudioTrackBase> track);
  void RemoveTrack(uint32_t track_id);
  void Init();
  // Stops a recording in progress, its file finished as Stop finishes it,
  // then quits and joins the recorder's thread; the recorder does nothing
  // more after it. A call that holds the loop at that moment joins it when
  // it lets go.
  void UnInit();

  void OnLocalData(AudioFrame* frame);
  void OnPlayoutData(AudioFrame* frame);
  // The playout observer's operation.
  void OnAudioFrame(AudioFrame& frame) override { OnPlayoutData(&frame); }
  // What the local stream is given; it lives as long as the recorder.
  std::shared_ptr<AudioFrameCallback> LocalSink();

  // Bytes in the file of the current or last recording, header included
  // once finished.
  int64_t written_bytes() const { return written_bytes_.load(); }
  int32_t state();
  // Null once UnInit has quit the loop.
  std::shared_ptr<MessageLoop> message_loop() const;

 private:
  class LocalDataSink final : public AudioFrameCallback {
   public:
    explicit LocalDataSink(AudioFileWriteStream& recorder) : recorder_(recorder) {}
    void OnAudioFrame(AudioFrame& frame) override { recorder_.OnLocalData(&frame); }

   private:
    AudioFileWriteStream& recorder_;
  };

  // Runs `work` on the recorder's thread and returns its result; kErrClosed
  // when the thread is gone.
  int32_t RunOnLoop(std::function<int32_t(AudioFileWriteStream&)> work);
  void Post(std::function<void(AudioFileWriteStream&)> task);
  // Under the state mutex: true, logged with `what`, once recordings are
  // refused (UnInit, or no thread).
  bool ClosedLocked(const char* what) const;
  // On the recorder's thread from here on.
  int32_t ConfigOnLoop(const AudioFileWriteParams& params);
  int32_t CreateEncoderAndFile(const AudioFileWriteParams& params);
  void CreateRingBuffer();
  void FreeRingBuffer();
  void StartTask();
  void StopTask();
  // `flush` takes everything buffered, whatever the state.
  void DoProcess(bool flush);
  int32_t MixBlock();
  void WriteBlock(int32_t bytes);
  void EncodeAndWrite(AudioFrame& pcm);
  // Writes what the encoder still holds, padding a last partial frame.
  void FlushEncoder();
  void WriteToFile(const uint8_t* data, size_t n);
  void FinishFile();
  // A configured file that never got a recording.
  void DiscardUnrecordedFile();
  void NotifyWriteFail();
  // Rate, channels, bits and block length of the mix.
  void MixFormat(AudioFrame& format) const;

  AudioTrackBase local_track_{kRingBytes};
  AudioTrackBase playout_track_{kRingBytes};
  std::mutex extra_tracks_mutex_;
  std::map<uint32_t, std::weak_ptr<AudioTrackBase>> extra_tracks_;
  LocalDataSink local_sink_{*this};

  std::mutex state_mutex_;
  int32_t state_ = kIdle;
  // No recording is taken any more.
  bool closed_ = false;
  std::mutex callback_mutex_;
  std::weak_ptr<ZoCAudioFileWriteCallback> callback_;
  std::atomic<int64_t> written_bytes_{0};

  // Recorder's thread only.
  AudioFileWriteParams config_;
  std::string path_;
  bool needs_encoding_ = false;
  int32_t file_rate_ = 48000;
  int32_t file_channels_ = 1;
  int32_t file_bits_ = 16;
  int32_t format_ = kNone;
  // Between the start task and the end of the file.
  bool recording_ = false;
  FILE* file_ = nullptr;
  std::unique_ptr<AudioEncoderBase> encoder_;
  AudioFrame mix_frame_;
  AudioFrame encode_input_;
  AudioFrame encoded_;
  ZoCWebRtcRingBuffer* encode_ring_ = nullptr;
  int32_t encoder_bytes_per_frame_ = 0;

  mutable std::mutex loop_mutex_;
  std::shared_ptr<MessageLoop> loop_;
  // Set by the constructor; it runs on the loop and outlives it harmlessly.
  std::shared_ptr<PeriodicTimer> timer_;
};

}  // namespace zomirel::audio
