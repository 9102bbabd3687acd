// The receive and playout side of the audio engine: one jitter buffer per
// started remote member, and for every device pull one mixed frame made of
// the members the stream selector picks, then every playout track (ear
// monitoring, music, loopback, external audio), scaled by the software play
// volume. Settings for a member that has no jitter buffer yet are kept and
// applied when it starts. The mixed playout also goes to the application's
// playout callback in the format it asked for and to internal observers
// (the 3A echo reference, the recorder, the mixed-all mixer).
//
// Each map has its own lock, held only to copy it: the pull calls jitter
// buffers, tracks and observers with no lock of this stream held.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioJitterBuffer.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioStatistics/RemoteAudioStatistics.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"
#include "audio/ZoAudioEngine/core/AudioUtil/DataCallbackFormat.h"
#include "audio/ZoAudioEngine/core/AudioUtil/PCMFormatConverter.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"
#include "basic/module/status_bucket.h"
#include "basic/thread/ZoCMutex.h"
#include "qumo/src/UpStream/EncodedAudioPacket.h"

namespace zomirel::audio {

// Where the formatted playout callbacker pulls the raw mix from.
class AudioRawPlayoutSource {
 public:
  virtual ~AudioRawPlayoutSource() = default;
  virtual void OnGetRawPlayoutData(AudioFrame* frame) = 0;
};

// Hands the mixed playout to the application in the format it asked for.
// When the format needs conversion the device frame is filled from the
// converter's written-back raw frames, so the application's changes are
// played; otherwise the raw mix fills the frame and the callback sees it.
class FormattedPlayoutDataCallbacker : public AudioFrameCallback {
 public:
  explicit FormattedPlayoutDataCallbacker(AudioRawPlayoutSource* source) : source_(source) {}
  ~FormattedPlayoutDataCallbacker() override;

  void SetCallbackFormat(std::weak_ptr<AudioFrameCallback> callback, const DataCallbackFormat& format);
  void OnGetDataToPlay(AudioFrame* frame);
  // The converter's sink: one frame in the application's format.
  void OnAudioFrame(AudioFrame& frame) override;
  bool has_converter() const { return converter_ != nullptr; }

 private:
  int32_t PullRawFrame(const AudioFrame& device_frame);

  AudioRawPlayoutSource* source_;
  std::weak_ptr<AudioFrameCallback> callback_;
  std::unique_ptr<PCMFormatConverter> converter_;
  DataCallbackFormat converter_format_;
  std::unique_ptr<AudioFrame> scratch_;
};

// Settings of one member kept until its jitter buffer exists; each value has
// a flag saying it still waits to be applied.
struct RemoteAudioPendingParams {
  template <typename T>
  struct Pending {
    T value{};
    bool pending = false;
  };
  Pending<AudioCacheParams> cache{{true, 5000, 1000, 5000}};
  Pending<AudioNetEQParams> neteq{{300, 1.0f, 2.0f, 0.95f}};
  Pending<int32_t> volume{100};
  Pending<int32_t> delay_ms{0};
  Pending<int32_t> block_threshold_ms{0};
  Pending<int32_t> sample_interval_ms{0};
  Pending<std::weak_ptr<QumoRemoteAudioEventCallback>> event_callback;
  Pending<bool> mute{false};
  Pending<bool> mute_in_speaker{false};
  Pending<std::weak_ptr<QumoRemoteAudioStreamDataCallback>> data_callback;
  Pending<DataCallbackFormat> data_callback_format;
  struct CodecHook {
    std::weak_ptr<AudioCodecDataProcessingCallback> callback;
    std::string user_id;
  };
  Pending<CodecHook> codec_hook;
};

class RemoteAudioStream : public AudioDevicePlayCallback,
                          public AudioRawPlayoutSource,
                          public std::enable_shared_from_this<RemoteAudioStream> {
 public:
  enum State : uint32_t { kCreated = 0, kStarted = 1, kPaused = 2, kStopped = 3 };
  static constexpr int32_t kLogInterval = 3000;
  static constexpr int32_t kEventSoftwarePlayVolume = 10008;

  RemoteAudioStream();
  ~RemoteAudioStream() override;
  RemoteAudioStream(const RemoteAudioStream&) = delete;
  RemoteAudioStream& operator=(const RemoteAudioStream&) = delete;

  void Start();
  // Playout stops whenever the last member or track goes, which is no reason
  // to forget what was set for the members: their kept settings and the
  // mute of all members survive it, until ClearMemberSettings (leaving the
  // room).
  void Stop();
  void ClearMemberSettings();
  void StartRemoteAudio(const std::string& user_id, bool is_realtime);
  void StopRemoteAudio(const std::string& user_id);
  void StopAllRemoteAudio();
  bool IsRemoteAudioPlaying(const std::string& user_id);
  // Dropped without a word unless the member was started.
  void PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& packet);

  void SetRemoteAudioVolume(const std::string& user_id, int32_t volume);
  void MuteRemoteAudio(const std::string& user_id, bool mute);
  void MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute);
  void SetRemoteAudioCacheParams(const std::string& user_id, const AudioCacheParams& params);
  void SetRemoteAudioNetEQParams(const std::string& user_id, const AudioNetEQParams& params);
  void SetRemoteAudioSampleInterval(const std::string& user_id, int32_t interval_ms);
  void SetRemoteAudioBlockThreshold(const std::string& user_id, int32_t threshold_ms);
  void SetRemoteAudioDelayParam(const std::string& user_id, int32_t delay_ms);
  void SetRemoteAudioEventCallback(const std::string& user_id, std::weak_ptr<QumoRemoteAudioEventCallback> callback);
  void SetRemoteStreamDataCallbackFormat(const std::string& user_id, const DataCallbackFormat& format);
  void SetRemoteStreamDataCallback(const std::string& user_id,
                                   std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback);
  void SetRemoteAudioCodecDataProcessingCallback(const std::string& user_id,
                                                 std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                                 const std::string& hook_user_id);

  void MuteAllRemoteAudio(bool mute);
  void EnableVolumeEvaluation(bool enable);
  void SetRTT(int32_t rtt_ms);
  void ResetRemoteAudioStatus(const std::string& user_id);
  // Untouched when the member has no jitter buffer.
  void GetRemoteAudioJitterInfo(const std::string& user_id, uint32_t info[4]);
  int32_t GetRemoteAudioVolume(const std::string& user_id);
  int32_t GetRemoteVolumeLevel(const std::string& user_id);
  int32_t GetRemoteUserCount();
  // Members plus playout tracks: device playout runs while this is above 0.
  int32_t GetPlaySourceCount();

  void AddTrack(uint32_t track_id, std::shared_ptr<AudioTrackBase> track);
  void RemoveTrack(uint32_t track_id);
  void SetSoftwarePlayVolume(int32_t volume);
  int32_t GetSoftwarePlayVolume();
  int32_t GetPlayoutVolumeLevel();
  void SetPlayoutDataCallbackFormat(const DataCallbackFormat& format);
  void SetPlayoutDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void AddPlayoutObserver(std::weak_ptr<AudioFrameCallback> observer);
  void RemovePlayoutObserver(std::weak_ptr<AudioFrameCallback> observer);
  std::unique_ptr<StatusBucket> GetStatus(uint32_t period_s);
  static void SetAudioCacheParams(int32_t min_ms, int32_t max_ms);

  // The device's playout thread.
  void OnGetDataToPlay(AudioFrame* frame) override;
  void OnGetRawPlayoutData(AudioFrame* frame) override;

  uint32_t state();
  int32_t query_audio_data_count() const { return query_audio_data_count_; }
  int32_t do_mix_audio_data_fail_count() const { return do_mix_audio_data_fail_count_; }
  bool mute_all();
  size_t pending_user_count();

 private:
  std::shared_ptr<AudioJitterBuffer> FindJitterBuffer(const std::string& user_id);
  void CreateJitterBuffer(const std::string& user_id, bool is_realtime);
  std::shared_ptr<RemoteAudioPendingParams> PendingFor(const std::string& user_id);
  // Applies `apply` to the member's jitter buffer when there is one, and
  // keeps the value with its pending flag in the member's record.
  template <typename T, typename Apply>
  void SetPerUser(const std::string& user_id, RemoteAudioPendingParams::Pending<T> RemoteAudioPendingParams::*field,
                  const T& value, Apply apply);
  void FillFormattedPlayout(AudioFrame* frame);

  ZoCMutex state_mutex_{false};
  uint32_t state_ = kCreated;
  ZoCMutex jitter_buffer_mutex_{false};
  std::unordered_map<std::string, std::shared_ptr<RemoteAudioStatistics>> statistics_;
  std::unordered_map<std::string, std::shared_ptr<AudioJitterBuffer>> jitter_buffers_;
  bool mute_all_ = false;
  bool enable_volume_evaluation_ = false;
  ZoCMutex track_mutex_{false};
  std::unordered_map<uint32_t, std::shared_ptr<AudioTrackBase>> audio_tracks_;
  ZoCMutex pending_mutex_{false};
  std::unordered_map<std::string, std::shared_ptr<RemoteAudioPendingParams>> pending_params_;
  ZoCMutex observer_mutex_{false};
  std::list<std::weak_ptr<AudioFrameCallback>> playout_observers_;
  // The callbacker is used on the playout thread only.
  std::unique_ptr<FormattedPlayoutDataCallbacker> formatted_playout_callbacker_;
  ZoCMutex callback_format_mutex_{false};
  std::weak_ptr<AudioFrameCallback> playout_data_callback_;
  DataCallbackFormat playout_callback_format_;
  bool callback_format_changed_ = false;
  ZoCMutex volume_mutex_{false};
  AudioVolumeController volume_controller_;
  ZoCMutex level_mutex_{false};
  ZoCVolumeLevelS16 playout_level_meter_;
  std::atomic<int32_t> query_audio_data_count_{0};
  std::atomic<int32_t> do_mix_audio_data_fail_count_{0};
};

}  // namespace zomirel::audio
