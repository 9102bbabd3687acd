// The single entry to the audio of a call. It starts and stops publishing
// (microphone or application PCM), plays remote members, drives the
// devices and the 3A switches, and takes every received audio packet and
// member setting from the room core. It runs nothing by itself: it owns the
// local stream, the remote stream, the file recorder, the capture-format
// chooser, the system-sound loopback tracks, the mixed-all mixer and the
// synchronous 3A processor, and keeps device capture and playout running
// exactly while something needs them.
//
// The room core reaches it through its own audio interface (the packets,
// member parameters and hooks); everything else is called directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/ZoAudioEngine/audio_device_apple/3A/Ulvo3ASyncProcessor.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMEngineTracks.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDevice.h"
#include "audio/ZoAudioEngine/core/AudioEnginePeers.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioFileWriteStream.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/AudioSystemLoopbackTracks.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/DataMixer.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/EncodedAudioPacketSender.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/LocalAudioStream.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/RemoteAudioStream.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCAudioEventCallback.h"
#include "audio/ZoAudioEngine/core/QualityManager.h"
#include "basic/thread/ZoCMutex.h"
#include "qumo/src/DownStream/AudioEngine.h"

namespace zomirel::audio {

struct LocalAudioStartParam {
  uint32_t audio_format = 0;  // 0 none, 10 AAC, 11 Opus, 99 PCM
  bool is_custom_capture = false;
  // Handed unchanged to the local stream.
  bool flag_a = true;
  bool flag_b = false;
};

class AudioEngine : public ::zomirel::AudioEngine,
                    public ZoCAudioEventCallback,
                    public AudioBGMEngineTracks,
                    public std::enable_shared_from_this<AudioEngine> {
 public:
  static constexpr int32_t kEventEarMonitoringOn = 10020;
  static constexpr int32_t kEventEarMonitoringOff = 10021;
  static constexpr int32_t kEventCustomCaptureStart = 10022;
  static constexpr int32_t kEventCustomProcessStart = 10023;
  static constexpr int32_t kEventCustomProcessStop = 10024;
  static constexpr int32_t kEventSetAudioQuality = 10043;
  static constexpr int32_t kEventDeviceChanged = 2030;
  // Event recorder codes and the id of events about no member.
  static constexpr uint32_t kRecordedMuteRemoteAudio = 3002;
  static constexpr uint32_t kRecordedAudioRoute = 3004;
  static constexpr const char* kNoMemberId = "18446744073709551615";

  // The process's engine, made on first use and kept for the process; it
  // shuts down by itself at exit.
  static std::shared_ptr<AudioEngine> GetInstance();
  // An engine of its own on `device` (null: the process's device facade).
  static std::shared_ptr<AudioEngine> Create(AudioDevice* device = nullptr, AudioEnginePeers peers = {});
  ~AudioEngine() override;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Publish side.
  void StartLocalAudio(const LocalAudioStartParam& param);
  void StopLocalAudio();
  void PauseLocalStream(std::function<void()> done);
  void ResumeLocalStream();
  void MuteLocalAudio(bool mute);
  void EnableMixMode(bool enable);
  void SetCaptureSampleRate(uint32_t rate);
  void SetCaptureChannels(uint32_t channels);
  uint32_t GetCaptureSampleRate();
  uint32_t GetCaptureChannels();
  // Minimum and maximum bitrate, sample rate, channels.
  void GetAudioEncodeConfig(uint32_t* min_bitrate, uint32_t* max_bitrate, uint32_t* sample_rate,
                            uint32_t* channels);
  void SetAudioQuality(int32_t type, int32_t priority);
  void SetSystemVolumeType(int32_t type);
  void SetCaptureRawDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void SetCaptureDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void SetEncodedDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  // Replaces the default, which hands every packet to the room core.
  void SetEncodedDataPackWithUlvoHeaderCallback(std::weak_ptr<AudioFrameCallback> callback);
  void SetCaptureRawDataCallbackFormat(const DataCallbackFormat& format);
  void SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format);
  void SetEncParams(int32_t frame_len_ms, int32_t bit_rate);
  void SetEncFecRatio(float ratio);
  void EnableCaptureEOSMode(bool enable);
  // In-band FEC of the published audio stays off whatever is asked.
  void EnableInbandFEC(bool enable);
  // Passed to the device layer, which does not act on them here.
  void EnableAutoRestartDevice(bool enable);
  void SetAutoRestartInterval(uint32_t interval);
  // The service's switch for the synchronous 3A step's default with a
  // headset, passed to the device.
  void EnableSync3A(bool enable);
  // Options the service may push for other platforms' audio sessions
  // (buffer duration, session deactivation); no audio session here.
  void SetIOBufferDurationFactor(int32_t factor);
  void EnableInactivateAudioSession(int32_t enable);
  void SetSoftwareCaptureVolume(int32_t volume);
  int32_t GetSoftwareCaptureVolume();
  void SetPublishVolume(int32_t volume);
  void SetLocalAudioCodecDataProcessingCallback(std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                                const std::string& user_id) override;
  void AppendCustomPCMData(AudioFrame* frame);

  // Receive and playout side.
  void StartRemoteAudio(const std::string& user_id, bool is_realtime);
  void StopRemoteAudio(const std::string& user_id);
  void StopAllRemoteAudio();
  void StartAudioPlay();
  void StopAudioPlayInternal();
  void PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& packet) override;
  void MuteRemoteAudio(const std::string& user_id, bool mute);
  void MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute);
  void MuteAllRemoteAudio(bool mute);
  bool IsRemoteAudioPlaying(const std::string& user_id);
  void SetRemoteAudioVolume(const std::string& user_id, int32_t volume);
  int32_t GetRemoteAudioVolume(const std::string& user_id);
  int32_t GetRemoteVolumeLevel(const std::string& user_id);
  void SetSoftwarePlayVolume(int32_t volume);
  int32_t GetSoftwarePlayVolume();
  int32_t GetPlayoutVolumeLevel();
  void SetPlayoutDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void SetPlayoutDataCallbackFormat(const DataCallbackFormat& format);
  void SetRemoteStreamDataCallback(const std::string& user_id,
                                   std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback);
  void SetRemoteStreamDataCallbackFormat(const std::string& user_id, const DataCallbackFormat& format);
  void SetRemoteAudioEventCallback(const std::string& user_id, std::weak_ptr<QumoRemoteAudioEventCallback> callback);
  void SetRemoteAudioCacheParams(const std::string& user_id, const RemoteAudioCacheParams& params) override;
  void SetRemoteAudioNetEQParams(const std::string& user_id, const RemoteAudioNetEQParams& params) override;
  void SetRemoteAudioBlockThreshold(const std::string& user_id, uint32_t ms) override;
  void SetRemoteAudioDelayParam(const std::string& user_id, uint32_t delay_ms) override;
  void SetRemoteAudioSampleInterval(const std::string& user_id, uint32_t ms);
  void SetRemoteAudioCodecDataProcessingCallback(const std::string& stream_id,
                                                 std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                                 const std::string& user_id) override;
  void GetRemoteAudioJitterInfo(const std::string& user_id, RemoteAudioJitterInfo* info) override;
  void ResetRemoteAudioStatus(const std::string& user_id) override;
  void SetRTT(uint32_t rtt_ms);
  int32_t GetRemoteUserCount();
  void SetAudioCacheParams(int32_t min_ms, int32_t max_ms);
  void SetMaxSelectedStreamCount(int32_t count);
  void EnableAudioVolumeEvaluation(bool enable, int32_t interval_ms);
  int32_t GetCaptureVolumeLevel();

  // Mix inputs, ear monitoring, loopback.
  void AddTrackerToLocalStream(std::weak_ptr<AudioTrackBase> track) override;
  void AddTrackerToRemoteStream(std::weak_ptr<AudioTrackBase> track) override;
  void DelTrackerFromLocalStream(uint32_t track_id) override;
  void DelTrackerFromRemoteStream(uint32_t track_id) override;
  void EnableAudioEarMonitoring(bool enable, bool force);
  void EnablePlayMicrophoneData(bool enable);
  void SetEarMonitoringVolume(int32_t volume);
  void NotifyAudioPluginInstallStatus(int32_t status);
  void InitSystemAudioLoopback();
  void StopSystemAudioLoopback();
  // Percent, for the published loopback audio.
  void SetSystemAudioLoopbackVolume(uint32_t volume);

  // Devices and 3A.
  void StartAudioDeviceCapture(int32_t sample_rate, int32_t channels);
  void StopAudioDeviceCapture();
  void PauseAudioCapture(bool send_mute_data);
  void ResumeAudioCapture();
  bool IsCaptureStarted();
  bool IsPlayStarted();
  std::vector<_AudioDeviceInfo> GetCapDeviceList();
  _AudioDeviceInfo GetCurrentCapDevice();
  void SwitchCapDevice(const _AudioDeviceInfo& device);
  std::vector<_AudioDeviceInfo> GetPlayDeviceList();
  _AudioDeviceInfo GetCurrentPlayDevice();
  void SwitchPlayDevice(const _AudioDeviceInfo& device);
  void SetCapDeviceVolume(int32_t volume);
  int32_t GetCapDeviceVolume();
  void SetCapDeviceMute(bool mute);
  bool GetCapDeviceMute();
  void SetPlayDeviceVolume(int32_t volume);
  int32_t GetPlayDeviceVolume();
  void SetPlayDeviceMute(bool mute);
  bool GetPlayDeviceMute();
  void SetAudioRoute(int32_t route);
  void SetSoftAEC(int32_t level);
  void SetSoftAGC(int32_t level);
  void SetSoftANS(int32_t level);
  int32_t InitAudioDevice(bool is_use_system_device);
  void UnInitAudioDevice();

  // Effects.
  void SetCaptureSpeedRate(float rate);
  void SetCaptureReverbType(int32_t type);
  void SetCaptureVoiceChanger(int32_t type);

  // Recording, callbacks, statistics.
  // 0, or the recorder's negative code (AudioFileWriteStream::Config, Start).
  int32_t StartAudioFileDumping(const AudioFileWriteParams& params);
  void StopAudioFileDumping();
  void SetAudioFileDumpingCallback(std::weak_ptr<ZoCAudioFileWriteCallback> callback);
  void AddFileDumpingTracker(std::weak_ptr<AudioTrackBase> track);
  void DelFileDumpingTracker(uint32_t track_id);
  void StartLocalAudioRecording(std::weak_ptr<AudioFrameCallback> callback);
  void StopLocalAudioRecording(std::weak_ptr<AudioFrameCallback> callback);
  void AddAudioEventCallback(std::weak_ptr<ZoCAudioEventCallback> callback);
  void SetMixedAllDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void ForceCallbackMixedPlayAudioFrame(bool enable) { force_callback_mixed_play_ = enable; }
  std::unique_ptr<StatusBucket> GetAudioStatistics(uint32_t period_s);
  // Also clears what was set for remote members: the API layer calls it
  // when it leaves a room.
  void Clean();
  // The end of the engine's own work: stops publishing, lets the local
  // stream finish what was posted to it and joins its thread, then ends a
  // recording in progress (its file finished) and joins the recorder's
  // thread. The engine stays usable for calls that come later; they start
  // no thread again and no recording.
  void Shutdown();

  // ZoCAudioEventCallback: device changes re-apply the ear-monitoring rule.
  void OnEvent(const std::string& id, int32_t code, const std::string& message, const std::string& params) override;
  void OnError(const std::string&, int32_t, const std::string&, const std::string&) override {}
  void OnWarning(const std::string&, int32_t, const std::string&, const std::string&) override {}

  std::shared_ptr<LocalAudioStream> GetLocalStream();
  std::shared_ptr<RemoteAudioStream> GetRemoteStream();
  bool is_local_audio_started() const { return is_local_audio_started_.load(); }
  std::shared_ptr<AudioSystemLoopbackTracks> system_loopback_tracks() const { return system_loopback_tracks_; }
  std::shared_ptr<DataMixer> data_mixer() const { return data_mixer_; }
  // Null until the first recording call.
  std::shared_ptr<AudioFileWriteStream> audio_file_write_stream();
  bool is_custom_capture() const { return is_custom_capture_.load(); }

 private:
  AudioEngine(AudioDevice* device, AudioEnginePeers peers);
  AudioDevice* Device() const;
  void SetCustomCaptureState(bool custom);
  std::shared_ptr<AudioFileWriteStream> GetAudioFileWriteStream();
  // No member and no playout track left: device playout is to stop.
  bool NothingLeftToPlay();

  AudioDevice* const device_;
  AudioEnginePeers peers_;
  ZoCMutex remote_stream_mutex_{false};
  std::shared_ptr<RemoteAudioStream> remote_audio_stream_;
  ZoCMutex local_stream_mutex_{false};
  std::shared_ptr<LocalAudioStream> local_audio_stream_;
  // Recording calls may come from several threads; guards the creation.
  ZoCMutex recorder_mutex_{false};
  std::shared_ptr<AudioFileWriteStream> audio_file_write_stream_;
  ZoCMutex quality_mutex_{false};
  QualityManager quality_manager_;
  std::atomic<bool> enable_ear_monitoring_{false};
  std::atomic<bool> force_play_microphone_{false};
  std::atomic<bool> is_custom_capture_{false};
  std::atomic<int32_t> custom_capture_frame_count_{0};
  std::atomic<bool> force_callback_mixed_play_{false};
  std::atomic<bool> is_local_audio_started_{false};
  std::atomic<bool> shut_down_{false};
  // The ear-monitoring track the playout mixes, -1 for none.
  std::atomic<int64_t> ear_track_in_playout_{-1};
  const std::shared_ptr<AudioSystemLoopbackTracks> system_loopback_tracks_;
  const std::shared_ptr<DataMixer> data_mixer_;
  std::shared_ptr<Ulvo3ASyncProcessor> sync_3a_processor_;
  // Hands the played audio to the 3A processor as its echo reference.
  std::shared_ptr<AudioFrameCallback> sync_3a_reference_;
  // The default packed-packet callback: the room core's audio up stream.
  std::shared_ptr<ZoCAudioEncodeUlvoDataCallback> network_sender_;
};

}  // namespace zomirel::audio
