// The publish side of the audio engine. Capture threads only buffer each
// frame in the capture track and post one task; mixing with the publish
// tracks, effects, mute, metering, the PCM callbacks, encoding, packing and
// audio FEC all run on the stream's loop "LocalAudioStreamThread". API
// threads post their changes to the same loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioFECEncoder.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"
#include "audio/ZoAudioEngine/core/AudioDevice/AudioDeviceCallback.h"
#include "audio/ZoAudioEngine/core/AudioEffect/AudioEffectChain.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioCodecDataProcessingCallback.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"
#include "audio/ZoAudioEngine/core/AudioStatistics/LocalAudioStatistics.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrameCallback.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"
#include "audio/ZoAudioEngine/core/AudioUtil/FormattedCaptureDataCallbacker.h"
#include "audio/ZoAudioEngine/core/AudioUtil/ZoCVolumeLevelS16.h"
#include "basic/thread/MessageLoop.h"
#include "basic/thread/ZoCMutex.h"
#include "basic/utils/ZoCopyOnWriteBuffer.h"

namespace zomirel::audio {

// The application's hook on each encoded payload, with the user id it was
// set for.
struct AudioCodecDataProcessingCallbackParam {
  // Held weakly, so the stream does not keep the application's object alive. DoEncode locks it for
  // each block and leaves the payload as encoded once the object is gone.
  std::weak_ptr<AudioCodecDataProcessingCallback> callback;
  std::string user_id;
};

// CreateAudioEncoderInternal takes the format, rate, channels and bit rate from here. It does not
// read bits: the encoder and the packager are set up for 16-bit samples.
struct LocalAudioStreamParam {
  int32_t sample_rate = 48000;
  int32_t channels = 1;
  int32_t bits = 16;
  int32_t bit_rate = 51200;     // bits per second
  int32_t audio_format = 11;    // 10 AAC, 11 Opus, 99 PCM
  bool flag_a = false;
  bool flag_b = false;
};

class LocalAudioStream : public AudioDeviceCapCallback,
                         public AudioFECEncoderCallback,
                         public std::enable_shared_from_this<LocalAudioStream> {
 public:
  static constexpr const char* kLoopName = "LocalAudioStreamThread";
  // At 48 kHz mono 16-bit, one millisecond is 96 bytes, so this is about 106 ms of audio, or five
  // whole 20 ms blocks of 1920 bytes.
  static constexpr int32_t kEncodeTrackBytes = 10240;
  // By the same sum this is 2048 ms of 48 kHz mono, or 1024 ms of stereo.
  static constexpr int32_t kCaptureTrackBytes = 196608;
  static constexpr int32_t kMixFrameMs = 20;
  // The encode-stage counters log when count % kLogPeriod is 1, so the first event shows at once
  // and the next after 3000 more, about a minute at 20 ms per block.
  static constexpr int32_t kLogPeriod = 3000;
  static constexpr int32_t kEarBufferBlocks = 8;
  static constexpr int32_t kEarFallbackBytes = 100;
  static constexpr int32_t kEarVolumeTrackBytes = 51200;
  static constexpr uint64_t kOverloadWindowMs = 10000;
  static constexpr int32_t kEventVolume = 10003;
  static constexpr int32_t kEventOverload = 10041;
  // A rewritten payload must still fit the packet and the FEC group.
  static constexpr int32_t kMaxHookPayloadBytes = AudioFECEncoder::kMaxMediaPacketSize - 32;
  enum State : int32_t { kCreated = 0, kStarted = 1, kPaused = 2, kStopped = 3 };

  LocalAudioStream();
  ~LocalAudioStream() override;
  LocalAudioStream(const LocalAudioStream&) = delete;
  LocalAudioStream& operator=(const LocalAudioStream&) = delete;

  void Init();
  void UnInit();
  void Clean();

  void Start(const LocalAudioStreamParam& param);
  void Stop();
  void Pause(std::function<void()> done = {});
  void Resume();
  // Capture thread: buffers the frame and posts the processing.
  void OnCaptureData(AudioFrame* frame) override;
  // Parity packets made by fec_encoder_ come back here and leave through the same packed-data
  // callback as the media packets.
  void OnFECPacket(AudioFrame& frame) override;

  void AddTrack(uint32_t track_id, std::shared_ptr<AudioTrackBase> track);
  void RemoveTrack(uint32_t track_id);
  void SetPublishVolume(int32_t volume);
  void MutePublishAudio(bool mute);
  void SetEarMonitoringVolume(int32_t volume);
  void EnableAudioEarMonitoring(bool enable);
  bool IsEarMonitoringEnabled();
  std::shared_ptr<AudioTrackBase> GetEarMonitoringTrack();

  // Effect settings are applied on the loop, where the chain runs.
  void SetCaptureSpeedRate(float speed);
  void SetCaptureReverbType(int32_t type);
  void SetCaptureVoiceChanger(int32_t type);

  void SetSoftwareCaptureVolume(int32_t volume);
  int32_t GetSoftwareCaptureVolume();
  void EnableCaptureVolumeEvaluation(bool enable, int32_t interval_ms);
  int32_t GetCaptureVolumeLevel();
  void EnableMixMode(bool enable);

  void SetCaptureRawDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void SetCaptureDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void SetCaptureRawDataCallbackFormat(const DataCallbackFormat& format);
  void SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format);
  void AddEffectProcessedDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void RemoveEffectProcessedDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void AddMixedDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  void RemoveMixedDataCallback(std::weak_ptr<AudioFrameCallback> callback);

  // Encoding stage.
  void SetEncParams(int32_t frame_len_ms, int32_t bit_rate);
  // The ratio is a percentage. Values above 100 are cut to 100, and zero or less removes the FEC
  // encoder.
  void SetEncFecRatio(float ratio);
  // Stores a flag that is read when an encoder is created, so an encoder already open keeps the
  // setting it was opened with.
  void EnableInbandFEC(bool enable);
  void EnableEosMode(int32_t mode);
  void SetEncodedDataCallback(std::weak_ptr<AudioFrameCallback> callback);
  // Also switches packing: a live callback turns it on, an empty or expired one turns it off, and
  // with it the feeding of audio FEC.
  void SetEncodedDataPackWithUlvoHeaderCallback(std::weak_ptr<AudioFrameCallback> callback);
  // Not posted: the hook is swapped under hook_lock_ on the calling thread, so it applies from the
  // next block that reads it.
  void SetLocalAudioCodecDataProcessingCallback(const AudioCodecDataProcessingCallbackParam& hook);

  std::unique_ptr<StatusBucket> GetStatistics(uint32_t window_seconds);
  // Null once UnInit has stopped the loop.
  std::shared_ptr<MessageLoop> message_looper() const;
  // The stream keeps ownership. Creating a new encoder or failing to open one destroys the old
  // object, so callers must not hold on to the pointer.
  AudioEncoderBase* encoder() const { return encoder_.get(); }
  const AudioFECEncoder* fec_encoder() const { return fec_encoder_.get(); }
  int32_t state() const { return local_audio_stream_state_.load(); }
  bool inband_fec_enabled() const { return enable_inbandfec_.load(); }
  int32_t do_mix_audio_data_fail_count() const { return do_mix_audio_data_fail_count_; }
  size_t track_count() const { return map_track_.size(); }

 private:
  // Posts `task` to the loop for a live stream; false (logged) without a loop.
  bool Post(const char* what, std::function<void(LocalAudioStream&)> task);

  void StartInternal(const LocalAudioStreamParam& param);
  void StopInternal();
  void PauseInternal();
  void ResumeInternal();
  void AddTrackInternal(uint32_t track_id, std::shared_ptr<AudioTrackBase> track);
  void RemoveTrackInternal(uint32_t track_id);
  void MutePublishAudioInternal(bool mute);
  void AppendCaptureData(AudioFrame* frame);
  void DoProcess();
  void ProcessStatistics();
  int32_t DoMixAudioData();
  bool CheckTracksReady();
  void CheckEarMonitoringRingbufferData(AudioTrackBase& ear);
  void UpdateCaptureVolumeLevel();
  void NotifyCallbacks(std::list<std::weak_ptr<AudioFrameCallback>>& callbacks, AudioFrame& frame);

  void CreateAudioEncoderInternal(const LocalAudioStreamParam& param);
  void DoEncode();
  bool EncodeAudioFrame(AudioFrame& pcm, AudioFrame& encoded);
  void SetEncParamsInternal(int32_t frame_len_ms, int32_t bit_rate);
  void SetEncFecRatioInternal(float ratio);

  mutable std::mutex loop_mutex_;
  std::shared_ptr<MessageLoop> message_looper_;
  LocalAudioStatistics statistics_;
  // Receives the PCM of each block just before it is encoded. For formats other than AAC it also
  // gates processed_formatter_, which runs only while this callback is alive.
  std::weak_ptr<AudioFrameCallback> capture_data_callback_;
  std::weak_ptr<AudioFrameCallback> encoded_data_callback_;
  std::weak_ptr<AudioFrameCallback> packed_data_callback_;
  std::list<std::weak_ptr<AudioFrameCallback>> effect_processed_callbacks_;
  std::list<std::weak_ptr<AudioFrameCallback>> mixed_data_callbacks_;
  std::atomic<int32_t> local_audio_stream_state_{kCreated};
  std::map<uint32_t, std::shared_ptr<AudioTrackBase>> map_track_;
  ZoCMutex capture_format_lock_{false};
  int32_t capture_sample_rate_ = 0;
  int32_t capture_channels_ = 0;
  int32_t capture_bits_ = 0;
  std::shared_ptr<AudioTrackBase> capture_track_;
  std::shared_ptr<AudioEffectChain> effect_chain_;
  AudioEffectController effect_controller_;
  std::mutex ear_lock_;
  std::shared_ptr<AudioTrackBase> ear_track_;
  bool ear_monitoring_ = false;
  std::atomic<bool> capture_level_evaluation_{false};
  // Null until creation succeeds, and again after a failed open. DoEncode and SetEncParamsInternal
  // both check it before use.
  std::unique_ptr<AudioEncoderBase> encoder_;
  int32_t codec_format_ = kAudioCodecOpus;
  // Tells "no encoder wanted" from "encoder wanted but creation failed": DoEncode returns quietly
  // in the first case and logs an error in the second.
  bool enable_encoder_ = false;
  std::atomic<bool> enable_inbandfec_{false};
  AudioFrame mix_frame_;
  AudioFrame pcm_to_encode_frame_;
  // Holds the encoder's output first and, if the hook rewrote the payload, the hook's bytes after
  // that. Packing reads whichever is current.
  AudioFrame encoded_frame_;
  // Reused for media and FEC packets alike, so a receiver must take what it needs before returning
  // from OnAudioFrame.
  AudioFrame packed_frame_;
  // Bridges mixing and encoding block sizes. DoEncode takes out whole encoder blocks, and a
  // shorter remainder waits for a later call.
  std::shared_ptr<AudioTrackBase> encode_track_;
  FormattedCaptureDataCallbacker raw_formatter_;
  FormattedCaptureDataCallbacker processed_formatter_;
  AudioVolumeController publish_volume_;
  std::mutex capture_level_lock_;
  ZoCVolumeLevelS16 capture_level_;
  std::atomic<bool> mix_mode_{false};
  std::atomic<bool> mute_{false};
  int32_t mix_sample_rate_ = 48000;
  int32_t mix_channels_ = 1;
  int32_t mix_bits_ = 16;
  std::atomic<int32_t> append_capture_data_cnt_{0};
  int32_t local_audio_stream_process_cnt_ = 0;
  int32_t do_mix_audio_data_fail_count_ = 0;
  std::atomic<int32_t> receive_capture_data_cnt_in_10s_{0};
  int32_t do_process_cnt_in_10s_ = 0;
  uint64_t window_start_ms_ = 0;

  AudioUlvoPackager packager_;
  bool packaging_ = false;
  // Exists only while the FEC ratio is above zero; null means media packets go out without parity.
  std::unique_ptr<AudioFECEncoder> fec_encoder_;
  // Advances once per block read, before encoding, so a block that is dropped later leaves a gap.
  // It wraps from 65535 to 0, after about 22 minutes of 20 ms blocks.
  uint16_t packet_seq_ = 0;
  std::mutex hook_lock_;
  AudioCodecDataProcessingCallbackParam codec_hook_;
  // A member and not a local, so the rewritten bytes given to encoded_frame_ stay in place through
  // packing and FEC, until the next hooked block replaces them.
  ZoCopyOnWriteBuffer hook_buffer_;
  // Counts calls of DoEncode, not blocks: one call may encode several blocks or none.
  int32_t do_encode_cnt_ = 0;
  int32_t encoded_data_callback_cnt_ = 0;
  int32_t ulvo_encoded_data_callback_cnt_ = 0;
  int32_t local_audio_stream_encode_success_cnt_ = 0;
};

}  // namespace zomirel::audio
