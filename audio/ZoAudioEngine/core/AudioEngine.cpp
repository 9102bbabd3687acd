/*
 * Ties a local stream for captured and published sound, a remote stream for received sound and
 * playout, the audio device, a recorder and a mixer into one engine. Captured frames reach the
 * local stream from the device, or from application PCM that first passes the 3A processor; the
 * device takes its playout from the remote stream. Streams and recorder are made on first use
 * under their own mutexes and used through shared pointers after the lock is released. Starting
 * local audio fixes rate, channels and quality until it stops. Shutdown runs once, and objects
 * made after it run nothing.
 */
#include "audio/ZoAudioEngine/core/AudioEngine.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>

#include "audio/ZoAudioEngine/audio_device_apple/ZoCAudioDeviceAppleImpl.h"
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMManager.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventDispatcher.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "audio/ZoAudioEngine/core/AudioUtil/StreamSelector.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/utils/zog_logger.h"
#include "platform/ThreadIdentity.h"

namespace zomirel::audio {
namespace {

constexpr const char* kEngineTag = "AudioEngine:AudioEngine";
constexpr const char* kEngineEventTag = "audio|Event|local|";

// Play device states in which ear monitoring plays the microphone.
bool PlaysMicrophone(int32_t state) { return state == 3 || state == 4; }

// Passes playout frames to the 3A processor, so that application PCM can be processed against what
// is being played. The weak pointer keeps this observer from prolonging the processor's life; once
// the processor is gone, frames are dropped.
class Sync3AReference final : public AudioFrameCallback {
 public:
  explicit Sync3AReference(std::weak_ptr<Ulvo3ASyncProcessor> processor) : processor_(std::move(processor)) {}
  void OnAudioFrame(AudioFrame& frame) override {
    if (auto processor = processor_.lock()) processor->ReceivePlayedData(&frame);
  }

 private:
  std::weak_ptr<Ulvo3ASyncProcessor> processor_;
};

// How long the end of the local stream waits for the work already posted to
// it (a stop flushes the encoder) before its loop is let go.
constexpr int64_t kShutdownDrainMs = 2000;

// Guards the instance pointer and the process id below, which are written together in GetInstance
// and read together at exit.
std::mutex g_engine_instance_mutex;
// Never destroyed: the process's audio lives until the process ends, and
// callers that come late (other threads, handlers at exit) still find it.
std::shared_ptr<AudioEngine>* g_engine_instance = nullptr;
// The process that made the engine: a child forked from it has a copy of
// the engine but none of its threads, and must not wait for them.
int64_t g_engine_process = 0;

// Copies the shared pointer under the lock and calls Shutdown after releasing it. Shutdown can
// wait up to two seconds for the local stream, and holding this non-recursive mutex meanwhile
// would block other callers of GetInstance, or deadlock if this thread came back to it. In a
// forked child the process ids differ, so engine stays null and nothing is waited for.
void ShutdownEngineAtExit() {
  std::shared_ptr<AudioEngine> engine;
  {
    std::lock_guard<std::mutex> lock(g_engine_instance_mutex);
    if (g_engine_instance != nullptr && g_engine_process == platform::CurrentProcessId()) {
      engine = *g_engine_instance;
    }
  }
  if (engine) engine->Shutdown();
}

}  // namespace

std::shared_ptr<AudioEngine> AudioEngine::GetInstance() {
  std::lock_guard<std::mutex> lock(g_engine_instance_mutex);
  // The engine is built with the lock held, so racing first callers get the same one. Nothing
  // called in this block may call GetInstance again on this thread, because std::mutex is not
  // recursive.
  if (g_engine_instance == nullptr) {
    ZOC_LOGI("%s new AudioEngine", kEngineTag);
    AudioEnginePeers peers;
    auto music = AudioBGMManager::GetInstance();
    peers.music = music;
    // The null device makes Device() fall back to the shared one. The heap-allocated pointer holds
    // a reference that is not given up, so the destructor does not run for this instance; Shutdown
    // ends its work instead.
    g_engine_instance = new std::shared_ptr<AudioEngine>(Create(nullptr, std::move(peers)));
    music->SetEngineTracks(*g_engine_instance);
    g_engine_process = platform::CurrentProcessId();
    // The engine outlives everything, but the threads it started must not.
    // Handlers at exit run last-registered first: the engine stops using the
    // device (the local stream stops publishing) before the device goes.
    ZoCAudioDeviceAppleImpl::ShutdownSharedInstanceAtExit();
    // A failed registration is only logged: the engine still works, but its end at exit is then up
    // to a direct call of Shutdown.
    if (std::atexit(&ShutdownEngineAtExit) != 0) ZOC_LOGE("%s no shutdown at exit", kEngineTag);
  }
  return *g_engine_instance;
}

void AudioEngine::Shutdown() {
  // The exchange lets just the first caller through; a second one returns at once, without waiting
  // for the first to finish. Setting the flag before any work also makes StartLocalAudio and
  // StartAudioFileDumping refuse calls that come in meanwhile.
  if (shut_down_.exchange(true)) return;
  ZOC_LOGI("%s Shutdown", kEngineTag);
  if (is_local_audio_started_) StopLocalAudio();
  std::shared_ptr<LocalAudioStream> local;
  {
    std::lock_guard<ZoCMutex> lock(local_stream_mutex_);
    local = local_audio_stream_;
  }
  if (local) {
    if (std::shared_ptr<MessageLoop> loop = local->message_looper()) {
      // Held by shared pointer because the task can outlive this call: after a timeout the loop
      // may still run it and set the value. The copy kept here also keeps the promise alive during
      // the wait, so a task discarded without running shows up as a timeout and not as a ready
      // future.
      auto drained = std::make_shared<std::promise<void>>();
      std::future<void> done = drained->get_future();
      // Posted after the stop's own work, so on a loop that runs tasks in order its completion
      // means that the earlier work is done.
      loop->PostTask([drained] { drained->set_value(); });
      // Gives up this function's hold on the loop before UnInit, so that it does not keep the loop
      // alive itself.
      loop.reset();
      if (done.wait_for(std::chrono::milliseconds(kShutdownDrainMs)) != std::future_status::ready) {
        ZOC_LOGE("%s Shutdown: the local stream did not finish its work", kEngineTag);
      }
    }
    local->UnInit();
  }
  // After the local stream, so a recording in progress keeps all it
  // processed; the recorder finishes the file and joins its thread.
  if (const auto recorder = audio_file_write_stream()) recorder->UnInit();
  ZOC_LOGI("%s Shutdown OK", kEngineTag);
}

// The engine must be owned by a shared pointer: StartLocalAudio registers weak_from_this() for
// events, which would be empty otherwise.
std::shared_ptr<AudioEngine> AudioEngine::Create(AudioDevice* device, AudioEnginePeers peers) {
  return std::shared_ptr<AudioEngine>(new AudioEngine(device, std::move(peers)));
}

// The reference observer is built from sync_3a_processor_, and members are initialised in the
// order the class declares them, so the processor has to be declared before sync_3a_reference_.
// The quality manager gets the device as passed, which is null for the shared instance.
AudioEngine::AudioEngine(AudioDevice* device, AudioEnginePeers peers)
    : device_(device),
      peers_(std::move(peers)),
      quality_manager_(device),
      system_loopback_tracks_(std::make_shared<AudioSystemLoopbackTracks>()),
      data_mixer_(std::make_shared<DataMixer>()),
      sync_3a_processor_(std::make_shared<Ulvo3ASyncProcessor>()),
      sync_3a_reference_(std::make_shared<Sync3AReference>(sync_3a_processor_)),
      network_sender_(std::make_shared<ZoCAudioEncodeUlvoDataCallback>()) {}

// Serves engines made through Create whose last owner lets go. The stream is moved out under the
// lock and stopped outside it, so the mutex is not held during the stop.
AudioEngine::~AudioEngine() {
  ZOC_LOGI("%s release AudioEngine", kEngineTag);
  std::shared_ptr<LocalAudioStream> local;
  {
    std::lock_guard<ZoCMutex> lock(local_stream_mutex_);
    local = std::move(local_audio_stream_);
  }
  if (local) {
    local->Stop();
    local->UnInit();
  }
}

// A device given to Create wins. Without one the shared device is looked up again on each call,
// and no pointer to it is cached here.
AudioDevice* AudioEngine::Device() const { return device_ != nullptr ? device_ : AudioDevice::GetInstance(); }

// Makes the stream on first use and attaches the network sender before another thread can see it,
// since both happen under the lock. Code that must not create a stream as a side effect, such as
// GetAudioStatistics, reads local_audio_stream_ under the same mutex and checks for null.
std::shared_ptr<LocalAudioStream> AudioEngine::GetLocalStream() {
  std::lock_guard<ZoCMutex> lock(local_stream_mutex_);
  if (!local_audio_stream_) {
    local_audio_stream_ = std::make_shared<LocalAudioStream>();
    // After Shutdown a late caller gets a stream that runs nothing.
    if (!shut_down_) local_audio_stream_->Init();
    local_audio_stream_->SetEncodedDataPackWithUlvoHeaderCallback(network_sender_);
  }
  return local_audio_stream_;
}

// Creates the stream but does not start it; StartAudioPlay does that, so settings for a user can
// be given before playing begins.
std::shared_ptr<RemoteAudioStream> AudioEngine::GetRemoteStream() {
  std::lock_guard<ZoCMutex> lock(remote_stream_mutex_);
  if (!remote_audio_stream_) remote_audio_stream_ = std::make_shared<RemoteAudioStream>();
  return remote_audio_stream_;
}

// ---- Publish side ----

void AudioEngine::SetCustomCaptureState(bool custom) {
  // Events go out on a change of state only. StopLocalAudio passes false every time, and after a
  // microphone session that reports nothing.
  if (is_custom_capture_.exchange(custom) == custom) return;
  if (custom) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventCustomProcessStart, kEngineEventTag)
        << "AudioCustom: start custom process" << " ";
  } else {
    AudioEventMessage(AudioEventMessage::kEvent, kEventCustomProcessStop, kEngineEventTag)
        << "AudioCustom: stop custom process" << " ";
  }
}

// Works from the inside out: settings are read, the local stream starts, then the sources that
// feed it are opened. A frame from the device therefore finds the stream already started. Refused
// calls return before anything has changed.
void AudioEngine::StartLocalAudio(const LocalAudioStartParam& param) {
  if (param.audio_format == 0) {
    ZOC_LOGE("%s audio_format is err:ZoE_AUDIO_CODEC_FORMAT_NONE", kEngineTag);
    return;
  }
  // After Shutdown, GetLocalStream may hand out a stream that was closed or had no Init, so
  // neither it nor the capture device is started.
  if (shut_down_) {
    ZOC_LOGE("%s StartLocalAudio after shutdown, refused", kEngineTag);
    return;
  }
  // Needed for OnEvent to hear of device changes, which ear monitoring depends on. The reference
  // is weak, so registering does not keep the engine alive.
  AddAudioEventCallback(weak_from_this());
  SetCustomCaptureState(param.is_custom_capture);
  LocalAudioStreamParam stream_param;
  {
    // Rate, channels and bit rate are read under one lock, so a setter on another thread cannot
    // give a mix of old and new values.
    std::lock_guard<ZoCMutex> lock(quality_mutex_);
    quality_manager_.SetCustomCapture(param.is_custom_capture);
    stream_param.sample_rate = static_cast<int32_t>(quality_manager_.sample_rate());
    stream_param.channels = static_cast<int32_t>(quality_manager_.channels());
    stream_param.bit_rate = static_cast<int32_t>(quality_manager_.max_bitrate());
  }
  const auto local = GetLocalStream();
  stream_param.bits = 16;
  stream_param.audio_format = static_cast<int32_t>(param.audio_format);
  stream_param.flag_a = param.flag_a;
  stream_param.flag_b = param.flag_b;
  ZOC_LOGI("%s StartLocalAudio sample_rate:%d channels:%d audio_format:%d(AAC:10 OPUS:11 PCM:99) ", kEngineTag,
           stream_param.sample_rate, stream_param.channels, stream_param.audio_format);
  local->Start(stream_param);
  if (peers_.music) peers_.music->SetLocalAudioStarted(true);
  system_loopback_tracks_->SetPublishEnabled(true);
  // Application PCM does not come through the capture device, so the engine's own 3A processor
  // must see the playout as its reference. With the microphone the device is opened instead, at
  // the same rate and channels as the stream.
  if (param.is_custom_capture) {
    GetRemoteStream()->AddPlayoutObserver(sync_3a_reference_);
  } else {
    StartAudioDeviceCapture(stream_param.sample_rate, stream_param.channels);
  }
  // From here on SetCaptureSampleRate, SetCaptureChannels and SetAudioQuality return without
  // effect until StopLocalAudio clears the flag.
  is_local_audio_started_ = true;
  ZOC_LOGI("%s StartLocalAudio OK", kEngineTag);
}

// Undoes both kinds of start without asking which one ran: the playout observer is removed and
// device capture stopped in either case. Shutdown calls it too, if publishing is still on.
void AudioEngine::StopLocalAudio() {
  ZOC_LOGI("%s StopLocalAudio", kEngineTag);
  if (peers_.music) peers_.music->SetLocalAudioStarted(false);
  system_loopback_tracks_->SetPublishEnabled(false);
  std::shared_ptr<LocalAudioStream> local;
  {
    std::lock_guard<ZoCMutex> lock(local_stream_mutex_);
    local = local_audio_stream_;
  }
  if (local) local->Stop();
  // Back to zero, so the first application frame of the next session is reported again.
  custom_capture_frame_count_ = 0;
  // Also clears the stored wish and the force flag, so a later device change does not bring the
  // microphone back into the playout.
  EnableAudioEarMonitoring(false, false);
  SetCustomCaptureState(false);
  GetRemoteStream()->RemovePlayoutObserver(sync_3a_reference_);
  // Comes after the observer's removal, so that the playout does not go on feeding reference
  // frames into a processor that has just been reset.
  sync_3a_processor_->Reset();
  StopAudioDeviceCapture();
  is_local_audio_started_ = false;
  ZOC_LOGI("%s StopLocalAudio OK", kEngineTag);
}

void AudioEngine::PauseLocalStream(std::function<void()> done) {
  ZOC_LOGI("%s PauseLocalStream", kEngineTag);
  GetLocalStream()->Pause(std::move(done));
}

void AudioEngine::ResumeLocalStream() {
  ZOC_LOGI("%s ResumeLocalStream", kEngineTag);
  GetLocalStream()->Resume();
}

void AudioEngine::MuteLocalAudio(bool mute) {
  ZOC_LOGI("%s MuteLocalAudio mute:%d", kEngineTag, mute ? 1 : 0);
  GetLocalStream()->MutePublishAudio(mute);
}

void AudioEngine::EnableMixMode(bool enable) {
  ZOC_LOGI("%s EnableMixMode enable:%d", kEngineTag, enable ? 1 : 0);
  GetLocalStream()->EnableMixMode(enable);
}

void AudioEngine::SetCaptureSampleRate(uint32_t rate) {
  // StartLocalAudio has already copied the rate into the stream's parameters, so a change now
  // would leave the manager at odds with the running stream. The call is dropped without an error.
  if (is_local_audio_started_) return;
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  quality_manager_.SetSampleRate(rate);
}

void AudioEngine::SetCaptureChannels(uint32_t channels) {
  if (is_local_audio_started_) return;
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  quality_manager_.SetChannels(channels);
}

uint32_t AudioEngine::GetCaptureSampleRate() {
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  return quality_manager_.sample_rate();
}

uint32_t AudioEngine::GetCaptureChannels() {
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  return quality_manager_.channels();
}

// Null pointers are skipped, so a caller can ask for just the values it needs. The ones it gets
// belong together, being read under one lock.
void AudioEngine::GetAudioEncodeConfig(uint32_t* min_bitrate, uint32_t* max_bitrate, uint32_t* sample_rate,
                                       uint32_t* channels) {
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  if (min_bitrate) *min_bitrate = quality_manager_.min_bitrate();
  if (max_bitrate) *max_bitrate = quality_manager_.max_bitrate();
  if (sample_rate) *sample_rate = quality_manager_.sample_rate();
  if (channels) *channels = quality_manager_.channels();
}

void AudioEngine::SetAudioQuality(int32_t type, int32_t priority) {
  // A refused call leaves no trace: the log line and the event below appear just for settings that
  // are applied.
  if (is_local_audio_started_) return;
  ZOC_LOGI("%s setAudioQuality type:%d priority:%d", kEngineTag, type, priority);
  AudioEventMessage(AudioEventMessage::kEvent, kEventSetAudioQuality, kEngineEventTag)
      << "AudioEngine: SetAudioQuality" << " " << "[AudioQualityType:" << type << "][priority:" << priority << "]";
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  quality_manager_.SetAudioQuality(type, priority);
}

// Unlike rate, channels and quality, this one is accepted while publishing.
void AudioEngine::SetSystemVolumeType(int32_t type) {
  ZOC_LOGI("%s SetSystemVolumeType type:%d", kEngineTag, type);
  std::lock_guard<ZoCMutex> lock(quality_mutex_);
  quality_manager_.SetSystemVolumeType(type);
}

void AudioEngine::SetCaptureRawDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  GetLocalStream()->SetCaptureRawDataCallback(std::move(callback));
}

void AudioEngine::SetCaptureDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  GetLocalStream()->SetCaptureDataCallback(std::move(callback));
}

void AudioEngine::SetEncodedDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  GetLocalStream()->SetEncodedDataCallback(std::move(callback));
}

void AudioEngine::SetEncodedDataPackWithUlvoHeaderCallback(std::weak_ptr<AudioFrameCallback> callback) {
  GetLocalStream()->SetEncodedDataPackWithUlvoHeaderCallback(std::move(callback));
}

void AudioEngine::SetCaptureRawDataCallbackFormat(const DataCallbackFormat& format) {
  GetLocalStream()->SetCaptureRawDataCallbackFormat(format);
}

void AudioEngine::SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format) {
  GetLocalStream()->SetLocalProcessedDataCallbackFormat(format);
}

void AudioEngine::SetEncParams(int32_t frame_len_ms, int32_t bit_rate) {
  GetLocalStream()->SetEncParams(frame_len_ms, bit_rate);
}

void AudioEngine::SetEncFecRatio(float ratio) { GetLocalStream()->SetEncFecRatio(ratio); }

void AudioEngine::EnableCaptureEOSMode(bool enable) {
  ZOC_LOGI("%s EnableCaptureEOSMode enable:%d ", kEngineTag, enable ? 1 : 0);
  GetLocalStream()->EnableEosMode(enable ? 1 : 0);
}

// The argument is left unnamed and false is passed on, so in-band FEC stays off whatever the
// caller asks for; the log shows the 0 that is really used.
void AudioEngine::EnableInbandFEC(bool /*enable*/) {
  ZOC_LOGI("%s EnableInbandFEC enable:%d ", kEngineTag, 0);
  GetLocalStream()->EnableInbandFEC(false);
}

void AudioEngine::EnableAutoRestartDevice(bool enable) {
  ZOC_LOGI("%s EnableAutoRestartDevice %d", kEngineTag, enable ? 1 : 0);
  Device()->EnableAutoRestart(enable);
}

void AudioEngine::SetAutoRestartInterval(uint32_t interval) {
  ZOC_LOGI("%s SetAutoRestartInterval %d", kEngineTag, static_cast<int>(interval));
  Device()->SetAutoRestartInterval(interval);
}

void AudioEngine::SetIOBufferDurationFactor(int32_t /*factor*/) {}
void AudioEngine::EnableSync3A(bool enable) {
  ZOC_LOGI("%s EnableSync3A %d", kEngineTag, enable ? 1 : 0);
  Device()->EnableSync3A(enable);
}
void AudioEngine::EnableInactivateAudioSession(int32_t /*enable*/) {}

void AudioEngine::SetSoftwareCaptureVolume(int32_t volume) { GetLocalStream()->SetSoftwareCaptureVolume(volume); }

int32_t AudioEngine::GetSoftwareCaptureVolume() { return GetLocalStream()->GetSoftwareCaptureVolume(); }

void AudioEngine::SetPublishVolume(int32_t volume) { GetLocalStream()->SetPublishVolume(volume); }

void AudioEngine::SetLocalAudioCodecDataProcessingCallback(std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                                           const std::string& user_id) {
  GetLocalStream()->SetLocalAudioCodecDataProcessingCallback({std::move(callback), user_id});
}

void AudioEngine::AppendCustomPCMData(AudioFrame* frame) {
  // Frames count only between a StartLocalAudio with custom capture and the matching stop. A null
  // frame, one without data, or one outside that time is dropped silently.
  if (frame == nullptr || !is_custom_capture_ || frame->data_size <= 0) return;
  // Application PCM replaces the microphone.
  if (Device()->IsCaptureStarted()) Device()->StopCapture();
  // The processor must have the frame before the stream does, because the same frame object is
  // handed on to be published.
  sync_3a_processor_->ProcessCaptureData(frame);
  GetLocalStream()->OnCaptureData(frame);
  // fetch_add returns the value before the addition, so of several threads pushing first frames
  // just one sees 0 and reports the start.
  if (custom_capture_frame_count_.fetch_add(1) == 0) {
    ZOC_LOGI("%s start custom capture", kEngineTag);
    AudioEventMessage(AudioEventMessage::kEvent, kEventCustomCaptureStart, kEngineEventTag)
        << "AudioCustom: start custom capture" << " ";
  }
}

// ---- Receive and playout side ----

void AudioEngine::StartRemoteAudio(const std::string& user_id, bool is_realtime) {
  ZOC_LOGI("%s StartRemoteAudio uid:%s", kEngineTag, user_id.c_str());
  // Runs for each user, also when playout is already on, and comes first so that stream and device
  // are started when the user is added.
  StartAudioPlay();
  GetRemoteStream()->StartRemoteAudio(user_id, is_realtime);
  Device()->SetRemotePlaySourceNumber(GetRemoteUserCount());
}

// Asked after a source is removed, to decide whether the device may stop. With one source left
// playing goes on; at 0 the caller closes the playout.
bool AudioEngine::NothingLeftToPlay() { return GetRemoteStream()->GetPlaySourceCount() == 0; }

void AudioEngine::StopRemoteAudio(const std::string& user_id) {
  ZOC_LOGI("%s StopRemoteAudio uid:%s", kEngineTag, user_id.c_str());
  GetRemoteStream()->StopRemoteAudio(user_id);
  if (NothingLeftToPlay()) {
    GetRemoteStream()->Stop();
    StopAudioPlayInternal();
  }
  // Updated even when other users remain, so that the device knows how many are left.
  Device()->SetRemotePlaySourceNumber(GetRemoteUserCount());
}

void AudioEngine::StopAllRemoteAudio() {
  ZOC_LOGI("%s StopAllRemoteAudio", kEngineTag);
  GetRemoteStream()->StopAllRemoteAudio();
  // Stopping the users need not empty the playout: ear monitoring, loopback or other tracks added
  // to the remote stream may still need the device.
  if (NothingLeftToPlay()) {
    GetRemoteStream()->Stop();
    StopAudioPlayInternal();
  }
}

// Starts the remote stream before the device is asked to play, then makes it the source of the
// device's data. Tracks use this path as well as users, so a track can be heard when no remote
// user is there.
void AudioEngine::StartAudioPlay() {
  ZOC_LOGI("%s StartAudioPlay", kEngineTag);
  const auto remote = GetRemoteStream();
  remote->Start();
  Device()->StartPlay();
  Device()->SetDataPlayCallback(remote);
}

// Stops the device alone. Callers that are also done with the remote stream call its Stop
// themselves.
void AudioEngine::StopAudioPlayInternal() {
  ZOC_LOGI("%s StopAudioPlay", kEngineTag);
  Device()->StopPlay();
  ZOC_LOGI("StopAudioPlay OK");
}

void AudioEngine::PushRemoteAudioPacket(const std::string& user_id, const EncodedAudioPacket& packet) {
  // The copy shares the payload.
  const EncodedAudioPacket copy = packet;
  GetRemoteStream()->PushRemoteAudioPacket(user_id, copy);
}

void AudioEngine::MuteRemoteAudio(const std::string& user_id, bool mute) {
  ZOC_LOGI("%s MuteRemoteAudio uid:%s mute:%d", kEngineTag, user_id.c_str(), mute ? 1 : 0);
  GetRemoteStream()->MuteRemoteAudio(user_id, mute);
  // Recorded under the user's id with 1 for mute and 0 for unmute. MuteRemoteAudioInSpeaker below
  // leaves no such record.
  ZoCEventRecorder::GetInstance().AddEvent(user_id, kRecordedMuteRemoteAudio, mute ? 1 : 0,
                                           ZoCEventRecorder::kNoParam, "", ZoCEventRecorder::kNoStreamType);
}

void AudioEngine::MuteRemoteAudioInSpeaker(const std::string& user_id, bool mute) {
  ZOC_LOGI("%s MuteRemoteAudioInSpeaker uid:%s mute:%d", kEngineTag, user_id.c_str(), mute ? 1 : 0);
  GetRemoteStream()->MuteRemoteAudioInSpeaker(user_id, mute);
}

void AudioEngine::MuteAllRemoteAudio(bool mute) {
  ZOC_LOGI("%s MuteAllRemoteAudioPlay mute:%d", kEngineTag, mute ? 1 : 0);
  GetRemoteStream()->MuteAllRemoteAudio(mute);
}

bool AudioEngine::IsRemoteAudioPlaying(const std::string& user_id) {
  ZOC_LOGI("%s IsRemoteAudioPlaying uid:%s", kEngineTag, user_id.c_str());
  return GetRemoteStream()->IsRemoteAudioPlaying(user_id);
}

void AudioEngine::SetRemoteAudioVolume(const std::string& user_id, int32_t volume) {
  GetRemoteStream()->SetRemoteAudioVolume(user_id, volume);
}

int32_t AudioEngine::GetRemoteAudioVolume(const std::string& user_id) {
  return GetRemoteStream()->GetRemoteAudioVolume(user_id);
}

int32_t AudioEngine::GetRemoteVolumeLevel(const std::string& user_id) {
  return GetRemoteStream()->GetRemoteVolumeLevel(user_id);
}

void AudioEngine::SetSoftwarePlayVolume(int32_t volume) { GetRemoteStream()->SetSoftwarePlayVolume(volume); }

int32_t AudioEngine::GetSoftwarePlayVolume() { return GetRemoteStream()->GetSoftwarePlayVolume(); }

int32_t AudioEngine::GetPlayoutVolumeLevel() { return GetRemoteStream()->GetPlayoutVolumeLevel(); }

void AudioEngine::SetPlayoutDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  GetRemoteStream()->SetPlayoutDataCallback(std::move(callback));
}

void AudioEngine::SetPlayoutDataCallbackFormat(const DataCallbackFormat& format) {
  GetRemoteStream()->SetPlayoutDataCallbackFormat(format);
}

void AudioEngine::SetRemoteStreamDataCallback(const std::string& user_id,
                                              std::weak_ptr<QumoRemoteAudioStreamDataCallback> callback) {
  ZOC_LOGI("%s SetRemoteStreamDataCallback uid:%s", kEngineTag, user_id.c_str());
  GetRemoteStream()->SetRemoteStreamDataCallback(user_id, std::move(callback));
}

void AudioEngine::SetRemoteStreamDataCallbackFormat(const std::string& user_id, const DataCallbackFormat& format) {
  GetRemoteStream()->SetRemoteStreamDataCallbackFormat(user_id, format);
}

void AudioEngine::SetRemoteAudioEventCallback(const std::string& user_id,
                                              std::weak_ptr<QumoRemoteAudioEventCallback> callback) {
  ZOC_LOGI("%s SetRemoteAudioEventCallback uid:%s", kEngineTag, user_id.c_str());
  GetRemoteStream()->SetRemoteAudioEventCallback(user_id, std::move(callback));
}

// Translates the engine's parameter struct into the stream's own. A nonzero force_loading of
// whatever size counts as true.
void AudioEngine::SetRemoteAudioCacheParams(const std::string& user_id, const RemoteAudioCacheParams& params) {
  AudioCacheParams cache;
  cache.force_loading = params.force_loading != 0;
  cache.target_cache_ms = static_cast<int32_t>(params.target_ms);
  cache.min_cache_ms = static_cast<int32_t>(params.min_ms);
  cache.max_cache_ms = static_cast<int32_t>(params.max_ms);
  GetRemoteStream()->SetRemoteAudioCacheParams(user_id, cache);
}

void AudioEngine::SetRemoteAudioNetEQParams(const std::string& user_id, const RemoteAudioNetEQParams& params) {
  AudioNetEQParams neteq;
  neteq.expired_extra_duration_ms = static_cast<int32_t>(params.expired_extra_duration_ms);
  neteq.peak_factor = params.peak_factor;
  neteq.keep_factor = params.keep_factor;
  neteq.limit_probability = params.limit_probability;
  GetRemoteStream()->SetRemoteAudioNetEQParams(user_id, neteq);
}

void AudioEngine::SetRemoteAudioBlockThreshold(const std::string& user_id, uint32_t ms) {
  GetRemoteStream()->SetRemoteAudioBlockThreshold(user_id, static_cast<int32_t>(ms));
}

void AudioEngine::SetRemoteAudioDelayParam(const std::string& user_id, uint32_t delay_ms) {
  GetRemoteStream()->SetRemoteAudioDelayParam(user_id, static_cast<int32_t>(delay_ms));
}

void AudioEngine::SetRemoteAudioSampleInterval(const std::string& user_id, uint32_t ms) {
  GetRemoteStream()->SetRemoteAudioSampleInterval(user_id, static_cast<int32_t>(ms));
}

void AudioEngine::SetRemoteAudioCodecDataProcessingCallback(const std::string& stream_id,
                                                            std::weak_ptr<AudioCodecDataProcessingCallback> callback,
                                                            const std::string& user_id) {
  GetRemoteStream()->SetRemoteAudioCodecDataProcessingCallback(stream_id, std::move(callback), user_id);
}

void AudioEngine::GetRemoteAudioJitterInfo(const std::string& user_id, RemoteAudioJitterInfo* info) {
  if (info == nullptr) return;
  // Filled with the caller's present values first, so a figure the stream does not write goes back
  // as it was. The order in the array is play timestamp, newest timestamp, cache, delay, and the
  // four lines after the call must keep to it.
  uint32_t figures[4] = {info->play_timestamp, info->newest_timestamp, info->cache_ms, info->delay_ms};
  GetRemoteStream()->GetRemoteAudioJitterInfo(user_id, figures);
  info->play_timestamp = figures[0];
  info->newest_timestamp = figures[1];
  info->cache_ms = figures[2];
  info->delay_ms = figures[3];
}

void AudioEngine::ResetRemoteAudioStatus(const std::string& user_id) {
  GetRemoteStream()->ResetRemoteAudioStatus(user_id);
}

void AudioEngine::SetRTT(uint32_t rtt_ms) { GetRemoteStream()->SetRTT(static_cast<int32_t>(rtt_ms)); }

int32_t AudioEngine::GetRemoteUserCount() { return GetRemoteStream()->GetRemoteUserCount(); }

// Goes to a static function, so the limits are not tied to this engine's remote stream and none is
// created. Clean passes -1 for both.
void AudioEngine::SetAudioCacheParams(int32_t min_ms, int32_t max_ms) {
  RemoteAudioStream::SetAudioCacheParams(min_ms, max_ms);
}

void AudioEngine::SetMaxSelectedStreamCount(int32_t count) {
  StreamSelector::GetInstance()->SetMaxSelectedStreamCount(count);
}

void AudioEngine::EnableAudioVolumeEvaluation(bool enable, int32_t interval_ms) {
  ZOC_LOGI("%s EnableAudioVolumeEvaluation enable:%d interval_ms:%d", kEngineTag, enable ? 1 : 0, interval_ms);
  // The interval goes to the capture side only; the remote stream is just switched on or off.
  GetLocalStream()->EnableCaptureVolumeEvaluation(enable, interval_ms);
  GetRemoteStream()->EnableVolumeEvaluation(enable);
  ZOC_LOGI("%s EnableAudioVolumeEvaluation OK", kEngineTag);
}

int32_t AudioEngine::GetCaptureVolumeLevel() { return GetLocalStream()->GetCaptureVolumeLevel(); }

// ---- Tracks, ear monitoring, loopback ----

void AudioEngine::AddTrackerToLocalStream(std::weak_ptr<AudioTrackBase> track) {
  ZOC_LOGI("%s AddTrackerToLocalStream", kEngineTag);
  // The strong pointer keeps the track alive until the stream has it. A track that has already
  // expired is logged and ignored.
  const auto live = track.lock();
  if (!live) {
    ZOC_LOGE("%s AddTrackerToLocalStream audio_track is null pointer", kEngineTag);
    return;
  }
  GetLocalStream()->AddTrack(live->audio_track_id(), live);
}

void AudioEngine::AddTrackerToRemoteStream(std::weak_ptr<AudioTrackBase> track) {
  ZOC_LOGI("%s AddTrackerToRemoteStream", kEngineTag);
  const auto live = track.lock();
  if (!live) {
    ZOC_LOGE("%s AddTrackerToRemoteStream audio_track is null pointer", kEngineTag);
    return;
  }
  // Done after the expiry check, so a dead track does not open the device for nothing.
  StartAudioPlay();
  GetRemoteStream()->AddTrack(live->audio_track_id(), live);
}

void AudioEngine::DelTrackerFromLocalStream(uint32_t track_id) {
  ZOC_LOGI("%s DelTrackerFromLocalStream track_id:%d", kEngineTag, static_cast<int>(track_id));
  GetLocalStream()->RemoveTrack(track_id);
}

void AudioEngine::DelTrackerFromRemoteStream(uint32_t track_id) {
  ZOC_LOGI("%s DelTrackerFromRemoteStream track_id:%d", kEngineTag, static_cast<int>(track_id));
  GetRemoteStream()->RemoveTrack(track_id);
  // The counterpart of the start in AddTrackerToRemoteStream: once the last source leaves, device
  // and stream are stopped.
  if (NothingLeftToPlay()) {
    StopAudioPlayInternal();
    GetRemoteStream()->Stop();
  }
}

// Keeps the caller's wish apart from what happens now. The microphone is played if the active play
// device is in state 3 or 4, or if force is set. With enable true, force false and state 1 nothing
// is heard yet, but the wish is stored and OnEvent acts on it when the device changes.
void AudioEngine::EnableAudioEarMonitoring(bool enable, bool force) {
  ZOC_LOGI("%s EnableAudioEarMonitoring enable:%d", kEngineTag, enable ? 1 : 0);
  const int32_t state = Device()->GetActivePlayDeviceState();
  ZOC_LOGI("%s EnableAudioEarMonitoring play_device:%d", kEngineTag, state);
  EnablePlayMicrophoneData(enable && (PlaysMicrophone(state) || force));
  // Kept for OnEvent, which works out the same condition again after a device change.
  force_play_microphone_ = force;
  // Reports changes of the wish, not of the sound: the event also goes out when the current device
  // keeps the microphone silent.
  if (enable_ear_monitoring_.exchange(enable) != enable) {
    if (enable) {
      AudioEventMessage(AudioEventMessage::kEvent, kEventEarMonitoringOn, kEngineEventTag)
          << "AudioEngine: enable ear monitoring" << " ";
    } else {
      AudioEventMessage(AudioEventMessage::kEvent, kEventEarMonitoringOff, kEngineEventTag)
          << "AudioEngine: disable ear monitoring" << " ";
    }
  }
}

// Brings the local stream's ear monitoring and the track in the playout into line with enable.
// ear_track_in_playout_ holds the id of the track this method added, or -1 for none. Taking it
// with an exchange means that of two threads switching off at once only one gets the id and
// removes the track.
void AudioEngine::EnablePlayMicrophoneData(bool enable) {
  ZOC_LOGI("%s EnablePlayMicrophoneData enable:%d", kEngineTag, enable ? 1 : 0);
  const auto local = GetLocalStream();
  const auto remote = GetRemoteStream();
  // Stopping the local stream turns its ear monitoring off by itself; the
  // track it had put into the playout must still leave it.
  const int64_t playing_track = ear_track_in_playout_.exchange(-1);
  if (!enable && playing_track >= 0) {
    // After StopLocalAudio the local stream may already have switched itself off, so that is
    // checked first, while the track is removed either way.
    if (local->IsEarMonitoringEnabled()) local->EnableAudioEarMonitoring(false);
    remote->RemoveTrack(static_cast<uint32_t>(playing_track));
    if (NothingLeftToPlay()) StopAudioPlayInternal();
    return;
  }
  // Reached when enabling, or when no track was in the playout, so the id taken above goes back
  // unchanged.
  ear_track_in_playout_ = playing_track;
  // Repeated requests end here. Without this a second device event would start the playout and add
  // the track again.
  if (local->IsEarMonitoringEnabled() == enable) return;
  local->EnableAudioEarMonitoring(enable);
  const auto track = local->GetEarMonitoringTrack();
  if (!track || !enable) return;
  StartAudioPlay();
  remote->AddTrack(track->audio_track_id(), track);
  // Remembered so that a later switch-off can remove the track by id, even if the local stream no
  // longer offers it.
  ear_track_in_playout_ = track->audio_track_id();
}

void AudioEngine::SetEarMonitoringVolume(int32_t volume) {
  GetLocalStream()->SetEarMonitoringVolume(volume);
  Device()->SetEarMonitoringVolume(volume);
}

void AudioEngine::NotifyAudioPluginInstallStatus(int32_t status) {
  // For these two statuses the loopback sound gets one track to publish and another to play;
  // adding the second also starts the playout. The device is told of the status in every case, and
  // after the tracks are in place.
  if (status == 0 || status == 1) {
    AddTrackerToLocalStream(system_loopback_tracks_->GetPublishTrack());
    AddTrackerToRemoteStream(system_loopback_tracks_->GetPlayoutTrack());
  }
  Device()->NotifyAudioPluginInstallStatus(status);
}

// Starts the loopback and directs its frames to the tracks object. The tracks join the streams
// separately, in NotifyAudioPluginInstallStatus.
void AudioEngine::InitSystemAudioLoopback() {
  Device()->StartSystemAudioLoopback("");
  Device()->SetSystemLoopbackCaptureCallback(system_loopback_tracks_);
}

// Cuts the supply before clearing up: the device stops and loses its callback, then the tracks are
// reset and taken out of both streams. Removing the playout track may also stop the play device,
// if nothing else is playing.
void AudioEngine::StopSystemAudioLoopback() {
  Device()->StopSystemAudioLoopback();
  Device()->SetSystemLoopbackCaptureCallback({});
  system_loopback_tracks_->Reset();
  DelTrackerFromLocalStream(system_loopback_tracks_->GetPublishTrack()->audio_track_id());
  DelTrackerFromRemoteStream(system_loopback_tracks_->GetPlayoutTrack()->audio_track_id());
}

void AudioEngine::SetSystemAudioLoopbackVolume(uint32_t volume) { system_loopback_tracks_->SetVolume(volume); }

// ---- Devices and 3A ----

void AudioEngine::StartAudioDeviceCapture(int32_t sample_rate, int32_t channels) {
  ZOC_LOGI("%s StartAudioDeviceCapture", kEngineTag);
  // Set before capture starts, so the first frames already have a receiver.
  Device()->SetDataCaptureCallback(GetLocalStream());
  Device()->StartCapture(sample_rate, channels);
  ZOC_LOGI("%s StartAudioDeviceCapture OK", kEngineTag);
}

void AudioEngine::StopAudioDeviceCapture() {
  ZOC_LOGI("%s StopAudioDeviceCapture", kEngineTag);
  Device()->StopCapture();
  ZOC_LOGI("%s StopAudioDeviceCapture OK", kEngineTag);
}

void AudioEngine::PauseAudioCapture(bool send_mute_data) {
  ZOC_LOGI("%s PauseAudioCapture send_mute_data:%d", kEngineTag, send_mute_data ? 1 : 0);
  Device()->PauseCapture();
}

void AudioEngine::ResumeAudioCapture() {
  ZOC_LOGI("ResumeAudioCapture");
  Device()->ResumeCapture();
}

bool AudioEngine::IsCaptureStarted() { return Device()->IsCaptureStarted(); }
bool AudioEngine::IsPlayStarted() { return Device()->IsPlayStarted(); }
std::vector<_AudioDeviceInfo> AudioEngine::GetCapDeviceList() { return Device()->GetCaptureDeviceList(); }
_AudioDeviceInfo AudioEngine::GetCurrentCapDevice() { return Device()->GetActiveCaptureDevice(); }

void AudioEngine::SwitchCapDevice(const _AudioDeviceInfo& device) {
  ZOC_LOGI("%s SwitchCapDevice", kEngineTag);
  Device()->SwitchCaptureDevice(device);
}

std::vector<_AudioDeviceInfo> AudioEngine::GetPlayDeviceList() { return Device()->GetPlayDeviceList(); }
_AudioDeviceInfo AudioEngine::GetCurrentPlayDevice() { return Device()->GetActivePlayDevice(); }

void AudioEngine::SwitchPlayDevice(const _AudioDeviceInfo& device) {
  ZOC_LOGI("%s SwitchPlayDevice", kEngineTag);
  Device()->SwitchPlayDevice(device);
}

void AudioEngine::SetCapDeviceVolume(int32_t volume) { Device()->SetCaptureDeviceVolume(volume); }
int32_t AudioEngine::GetCapDeviceVolume() { return Device()->GetCaptureDeviceVolume(); }
void AudioEngine::SetCapDeviceMute(bool mute) { Device()->SetCaptureDeviceMuted(mute); }
bool AudioEngine::GetCapDeviceMute() { return Device()->IsCaptureDeviceMuted(); }
void AudioEngine::SetPlayDeviceVolume(int32_t volume) { Device()->SetPlayoutDeviceVolume(volume); }
int32_t AudioEngine::GetPlayDeviceVolume() { return Device()->GetPlayoutDeviceVolume(); }
void AudioEngine::SetPlayDeviceMute(bool mute) { Device()->SetPlayoutDeviceMuted(mute); }
bool AudioEngine::GetPlayDeviceMute() { return Device()->IsPlayoutDeviceMuted(); }

void AudioEngine::SetAudioRoute(int32_t route) {
  ZOC_LOGI("%s SetAudioRoute route:%d ", kEngineTag, route);
  // 1 selects route 1 and everything else route 0, while the event keeps the caller's number. A
  // call with 2 plays on route 0 and is recorded as 2; -1 is recorded as 4294967295 because of the
  // unsigned cast.
  Device()->SetPlayRoute(route == 1 ? 1 : 0);
  ZoCEventRecorder::GetInstance().AddEvent(kNoMemberId, kRecordedAudioRoute, static_cast<uint32_t>(route),
                                           ZoCEventRecorder::kNoParam, "", ZoCEventRecorder::kNoStreamType);
}

// The level goes to two places because there are two capture paths: the device for the microphone
// and sync_3a_processor_ for application PCM. Setting both keeps the choice when the source
// changes. SetSoftAGC and SetSoftANS follow the same pattern.
void AudioEngine::SetSoftAEC(int32_t level) {
  ZOC_LOGI("%s SetSoftAEC level:%d", kEngineTag, level);
  Device()->EnableSoftAEC(level);
  sync_3a_processor_->SetAECLevel(level);
}

void AudioEngine::SetSoftAGC(int32_t level) {
  ZOC_LOGI("%s SetSoftAGC level:%d", kEngineTag, level);
  Device()->EnableSoftAGC(level);
  sync_3a_processor_->SetAGCLevel(level);
}

void AudioEngine::SetSoftANS(int32_t level) {
  ZOC_LOGI("%s SetSoftANS level:%d", kEngineTag, level);
  Device()->EnableSoftANS(level);
  sync_3a_processor_->SetANSLevel(level);
}

int32_t AudioEngine::InitAudioDevice(bool is_use_system_device) {
  ZOC_LOGI("InitAudioDevice is_use_system_device:%d", is_use_system_device ? 1 : 0);
  return Device()->Init();
}

void AudioEngine::UnInitAudioDevice() {
  ZOC_LOGI("UnInitAudioDevice");
  Device()->Uninit();
}

// ---- Effects ----

void AudioEngine::SetCaptureSpeedRate(float rate) {
  ZOC_LOGI("%s SetCaptureSpeedRate speed_rate:%f", kEngineTag, static_cast<double>(rate));
  GetLocalStream()->SetCaptureSpeedRate(rate);
}

void AudioEngine::SetCaptureReverbType(int32_t type) {
  ZOC_LOGI("%s SetCaptureReverbType type:%d", kEngineTag, type);
  GetLocalStream()->SetCaptureReverbType(type);
}

void AudioEngine::SetCaptureVoiceChanger(int32_t type) {
  ZOC_LOGI("%s SetCaptureVoiceChanger type:%d", kEngineTag, type);
  GetLocalStream()->SetCaptureVoiceChanger(type);
}

// ---- Recording, callbacks, statistics ----

std::shared_ptr<AudioFileWriteStream> AudioEngine::GetAudioFileWriteStream() {
  std::lock_guard<ZoCMutex> lock(recorder_mutex_);
  if (!audio_file_write_stream_) {
    // After Shutdown a late caller gets a recorder that runs nothing.
    audio_file_write_stream_ = std::make_shared<AudioFileWriteStream>(!shut_down_);
    audio_file_write_stream_->Init();
  }
  return audio_file_write_stream_;
}

// Returns the recorder if there is one and null otherwise. Stop, removal and shutdown use it, so
// that they do not create a recorder with nothing to stop.
std::shared_ptr<AudioFileWriteStream> AudioEngine::audio_file_write_stream() {
  std::lock_guard<ZoCMutex> lock(recorder_mutex_);
  return audio_file_write_stream_;
}

// Connects the recorder to the processed local sound and to the playout, then configures and
// starts it. Returns 0 on success or the recorder's negative code.
int32_t AudioEngine::StartAudioFileDumping(const AudioFileWriteParams& params) {
  ZOC_LOGI("%s StartAudioRecording", kEngineTag);
  if (shut_down_) {
    ZOC_LOGE("%s StartAudioRecording after shutdown, refused", kEngineTag);
    return AudioFileWriteStream::kErrClosed;
  }
  const auto recorder = GetAudioFileWriteStream();
  GetLocalStream()->AddEffectProcessedDataCallback(recorder->LocalSink());
  GetRemoteStream()->AddPlayoutObserver(recorder);
  // Nothing records: the inputs would only fill with stale audio.
  auto detach = [&] {
    GetLocalStream()->RemoveEffectProcessedDataCallback(recorder->LocalSink());
    GetRemoteStream()->RemovePlayoutObserver(recorder);
  };
  // Refused while a recording runs, which then goes on unchanged.
  const int32_t configured = recorder->Config(params);
  if (configured < 0) {
    // Busy means that an earlier recording is using these very inputs, so detaching them would cut
    // its sound. After other refusals nothing is recording and they are taken off again.
    if (configured != AudioFileWriteStream::kErrBusy) detach();
    return configured;
  }
  const int32_t started = recorder->Start();
  // A shutdown between the two.
  if (started == AudioFileWriteStream::kErrClosed) detach();
  // Values of zero and above from Start become 0, so callers need to tell just success from a
  // negative code.
  return started < 0 ? started : 0;
}

void AudioEngine::StopAudioFileDumping() {
  ZOC_LOGI("%s StopAudioRecording", kEngineTag);
  const auto recorder = audio_file_write_stream();
  if (!recorder) return;
  // Both inputs go before Stop, so that no new audio is supplied while the recorder finishes its
  // file.
  GetLocalStream()->RemoveEffectProcessedDataCallback(recorder->LocalSink());
  GetRemoteStream()->RemovePlayoutObserver(recorder);
  recorder->Stop();
}

void AudioEngine::SetAudioFileDumpingCallback(std::weak_ptr<ZoCAudioFileWriteCallback> callback) {
  ZOC_LOGI("%s SetAudioRecordingCallback", kEngineTag);
  // Creates the recorder if needed, so a callback can be set before the first recording.
  // AddFileDumpingTracker does the same for tracks.
  GetAudioFileWriteStream()->SetCallback(std::move(callback));
}

void AudioEngine::AddFileDumpingTracker(std::weak_ptr<AudioTrackBase> track) {
  ZOC_LOGI("%s AddFileDumpingTracker", kEngineTag);
  GetAudioFileWriteStream()->AddTrack(std::move(track));
}

void AudioEngine::DelFileDumpingTracker(uint32_t track_id) {
  ZOC_LOGI("%s DelFileDumpingTracker track_id:%d", kEngineTag, static_cast<int>(track_id));
  if (const auto recorder = audio_file_write_stream()) recorder->RemoveTrack(track_id);
}

// Writes no file: it registers the callback for the local stream's mixed data.
// StopLocalAudioRecording must be given the same callback to remove it.
void AudioEngine::StartLocalAudioRecording(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s StartLocalAudioRecording", kEngineTag);
  GetLocalStream()->AddMixedDataCallback(std::move(callback));
}

void AudioEngine::StopLocalAudioRecording(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s StopLocalAudioRecording", kEngineTag);
  GetLocalStream()->RemoveMixedDataCallback(std::move(callback));
}

void AudioEngine::AddAudioEventCallback(std::weak_ptr<ZoCAudioEventCallback> callback) {
  AudioEventDispatcher::GetInstance()->AddCallback(callback);
}

void AudioEngine::SetMixedAllDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  // An expired callback counts as none, so passing one switches the mixing off just as an empty
  // one does.
  const auto live = callback.lock();
  if (live) {
    ZOC_LOGI("%s SetMixedAllDataCallback to %p", kEngineTag, static_cast<void*>(live.get()));
    // Set before the two inputs are connected, so the mixer has somewhere to deliver when frames
    // begin to arrive.
    data_mixer_->SetMixedAllDataCallback(callback);
    GetLocalStream()->AddEffectProcessedDataCallback(data_mixer_->LocalSink());
    GetRemoteStream()->AddPlayoutObserver(data_mixer_);
  } else {
    ZOC_LOGI("%s SetMixedAllDataCallback to null", kEngineTag);
    data_mixer_->Reset();
    GetLocalStream()->RemoveEffectProcessedDataCallback(data_mixer_->LocalSink());
    GetRemoteStream()->RemovePlayoutObserver(data_mixer_);
  }
}

// Merges the figures of the device and of the streams that exist into one bucket, which may stay
// empty but is not null. Stream pointers are copied under their mutexes and queried outside them,
// so gathering figures does not hold up other calls for a stream.
std::unique_ptr<StatusBucket> AudioEngine::GetAudioStatistics(uint32_t period_s) {
  auto bucket = std::make_unique<StatusBucket>();
  if (auto device = Device()->GetStatus(static_cast<int32_t>(period_s))) bucket->Merge(device.get());
  std::shared_ptr<LocalAudioStream> local;
  {
    std::lock_guard<ZoCMutex> lock(local_stream_mutex_);
    local = local_audio_stream_;
  }
  if (local) {
    if (auto status = local->GetStatistics(period_s)) bucket->Merge(status.get());
  }
  std::shared_ptr<RemoteAudioStream> remote;
  {
    std::lock_guard<ZoCMutex> lock(remote_stream_mutex_);
    remote = remote_audio_stream_;
  }
  if (remote) bucket->Merge(remote->GetStatus(period_s).get());
  return bucket;
}

// Puts settings back part by part: quality, device, local stream, cache limits, mixed-data
// callback and per-member settings. It does not call StopLocalAudio or clear shut_down_, so an
// engine that was shut down remains so.
void AudioEngine::Clean() {
  {
    std::lock_guard<ZoCMutex> lock(quality_mutex_);
    quality_manager_.Reset();
  }
  Device()->Clean();
  std::shared_ptr<LocalAudioStream> local;
  {
    std::lock_guard<ZoCMutex> lock(local_stream_mutex_);
    local = local_audio_stream_;
  }
  if (local) local->Clean();
  SetAudioCacheParams(-1, -1);
  // An empty callback takes the branch that resets the mixer and disconnects it from both streams.
  SetMixedAllDataCallback({});
  std::shared_ptr<RemoteAudioStream> remote;
  {
    std::lock_guard<ZoCMutex> lock(remote_stream_mutex_);
    remote = remote_audio_stream_;
  }
  if (remote) remote->ClearMemberSettings();
}

void AudioEngine::OnEvent(const std::string& /*id*/, int32_t code, const std::string& /*message*/,
                          const std::string& /*params*/) {
  // Other events pass through the same dispatcher and do not concern the engine.
  if (code != kEventDeviceChanged) return;
  // Applies the stored wish to the new device. If monitoring was asked for without force in state
  // 1, a change to state 3 puts the microphone into the playout, and a change back takes it out
  // again.
  EnablePlayMicrophoneData(enable_ear_monitoring_ &&
                           (PlaysMicrophone(Device()->GetActivePlayDeviceState()) || force_play_microphone_));
}

}  // namespace zomirel::audio
