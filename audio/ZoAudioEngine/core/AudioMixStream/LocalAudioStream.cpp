/*
 * Carries captured audio through effects, mixing and muting to the encoder's input track.
 * OnCaptureData stores the frame on the caller's thread and posts DoProcess to the message loop,
 * where DoMixAudioData produces one block at a time and DoEncode follows each. Control calls that
 * go through Post run on that same loop, so the track map and callback lists need no lock; state
 * also used directly by callers is atomic or has its own mutex. Init must come first, because
 * without a loop both posts and captured frames are refused.
 */
#include "audio/ZoAudioEngine/core/AudioMixStream/LocalAudioStream.h"

#include <algorithm>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

constexpr const char* kStreamTag = "AudioEngine:LocalAudioStream";
constexpr const char* kLocalEventTag = "audio|Event|local|";

// An entry goes when it has expired or designates the same live object.
void RemoveCallback(std::list<std::weak_ptr<AudioFrameCallback>>& list,
                    const std::weak_ptr<AudioFrameCallback>& callback) {
  // Locked once for the whole scan. If the given callback is itself gone, only expired entries are
  // removed.
  const std::shared_ptr<AudioFrameCallback> given = callback.lock();
  list.remove_if([&](const std::weak_ptr<AudioFrameCallback>& entry) {
    std::shared_ptr<AudioFrameCallback> alive = entry.lock();
    return !alive || (given && alive == given);
  });
}

}  // namespace

// Members are built in their declaration order, so effect_chain_ has to stay declared ahead of
// effect_controller_, which is given it.
LocalAudioStream::LocalAudioStream()
    : capture_track_(std::make_shared<AudioTrackBase>(kCaptureTrackBytes)),
      effect_chain_(std::make_shared<AudioEffectChain>()),
      effect_controller_(effect_chain_),
      encode_track_(std::make_shared<AudioTrackBase>(kEncodeTrackBytes)) {
  ZOC_LOGI("%s new LocalAudioStream", kStreamTag);
  capture_track_->EnableTimestampResetLog(true);
  encode_track_->EnableTimestampResetLog(true);
  ZOC_LOGI("%s new LocalAudioStream OK", kStreamTag);
}

LocalAudioStream::~LocalAudioStream() {
  // The loop's thread is joined before the members its tasks use go.
  if (message_looper_) message_looper_->Quit();
  message_looper_.reset();
  ZOC_LOGI("%s free LocalAudioStream", kStreamTag);
}

void LocalAudioStream::Init() {
  ZOC_LOGI("%s Init", kStreamTag);
  std::lock_guard<std::mutex> lock(loop_mutex_);
  // A repeated Init keeps the running loop; after UnInit a new one is made.
  if (!message_looper_) message_looper_ = MessageLoop::Create(kLoopName);
}

void LocalAudioStream::UnInit() {
  ZOC_LOGI("%s Uninit", kStreamTag);
  std::shared_ptr<MessageLoop> loop;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    // Moved out under the lock but shut down outside it: a task still running may call
    // message_looper(), and joining with the mutex held would deadlock. From here on Post finds no
    // loop and refuses.
    loop = std::move(message_looper_);
  }
  // Letting go of the last reference joins the thread; a post that holds
  // the loop at this moment joins it when it lets go.
  if (loop) loop->Quit();
  loop.reset();
  ZOC_LOGI("%s Uninit OK", kStreamTag);
}

std::shared_ptr<MessageLoop> LocalAudioStream::message_looper() const {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  // The caller gets its own reference, so the loop it is about to use stays valid even if UnInit
  // runs meanwhile.
  return message_looper_;
}

void LocalAudioStream::Clean() {
  ZOC_LOGI("%s Clean", kStreamTag);
  // Runs on the loop because the effect chain is used there; the caller returns before the reset
  // is done.
  Post("Clean", [](LocalAudioStream& self) {
    self.effect_controller_.Reset();
    self.effect_chain_->Reset();
    self.raw_formatter_.SetCallbackFormat(0, 0, 0);
    self.processed_formatter_.SetCallbackFormat(0, 0, 0);
  });
}

// Queues work for the loop thread; true means queued, not finished, and false means there is no
// loop and the task is discarded. Only a weak reference travels with the task, so waiting work
// does not keep the stream alive. The stream must be owned by a shared_ptr: otherwise the weak
// reference is empty and every task does nothing.
bool LocalAudioStream::Post(const char* what, std::function<void(LocalAudioStream&)> task) {
  std::shared_ptr<MessageLoop> loop = message_looper();
  if (!loop) {
    ZOC_LOGE("%s message_looper_ is nullptr!", kStreamTag);
    return false;
  }
  (void)what;
  std::weak_ptr<LocalAudioStream> weak = weak_from_this();
  loop->PostTask([weak, task = std::move(task)] {
    // The lock holds the stream for as long as the task runs, so it cannot be destroyed halfway
    // through.
    if (std::shared_ptr<LocalAudioStream> self = weak.lock()) task(*self);
  });
  return true;
}

// ------------------------------------------------------------ lifecycle

void LocalAudioStream::Start(const LocalAudioStreamParam& param) {
  ZOC_LOGI("%s Start", kStreamTag);
  // The OK line in this and the similar methods reports that the task was queued, not that it has
  // run.
  if (Post("Start", [param](LocalAudioStream& self) { self.StartInternal(param); }))
    ZOC_LOGI("%s Start OK", kStreamTag);
}

void LocalAudioStream::Stop() {
  ZOC_LOGI("%s Stop", kStreamTag);
  if (Post("Stop", [](LocalAudioStream& self) { self.StopInternal(); })) ZOC_LOGI("%s Stop OK", kStreamTag);
}

// done is called on the loop thread after the state change, even if the stream was not running and
// nothing changed. If there is no loop it is not called at all.
void LocalAudioStream::Pause(std::function<void()> done) {
  ZOC_LOGI("%s Pause", kStreamTag);
  if (Post("Pause", [done = std::move(done)](LocalAudioStream& self) {
        self.PauseInternal();
        if (done) done();
      }))
    ZOC_LOGI("%s Pause OK", kStreamTag);
}

void LocalAudioStream::Resume() {
  ZOC_LOGI("%s Resume", kStreamTag);
  if (Post("Resume", [](LocalAudioStream& self) { self.ResumeInternal(); })) ZOC_LOGI("%s Resume OK", kStreamTag);
}

void LocalAudioStream::StartInternal(const LocalAudioStreamParam& param) {
  ZOC_LOGI("%s StartInternal", kStreamTag);
  const int32_t state = local_audio_stream_state_.load();
  // Start does not resume a paused stream, and a second Start does not change the format; that
  // takes a Stop first.
  if (state == kStarted || state == kPaused) {
    ZOC_LOGI("%s is already start or paused. local_audio_stream_state_:%d!", kStreamTag, state);
    return;
  }
  local_audio_stream_state_.store(kStarted);
  if (param.audio_format == 0) {
    ZOC_LOGE("%s param audio_format err:%d", kStreamTag, param.audio_format);
    return;
  }
  // This format applies while no encoder is in use; otherwise DoMixAudioData takes the encoder's
  // own.
  mix_sample_rate_ = param.sample_rate;
  mix_channels_ = param.channels;
  mix_bits_ = param.bits;
  ZOC_LOGI("%s SetMixPcmFormatInternal sample rate:%d channels:%d bits:%d", kStreamTag, mix_sample_rate_,
           mix_channels_, mix_bits_);
  // PCM goes without an encoder, and clearing both members makes DoMixAudioData fall back to the
  // mix format set above.
  if (param.audio_format == kAudioCodecPcm) {
    encoder_.reset();
    enable_encoder_ = false;
  } else {
    CreateAudioEncoderInternal(param);
  }
  ZOC_LOGI("%s StartInternal OK", kStreamTag);
}

void LocalAudioStream::StopInternal() {
  ZOC_LOGI("%s StopInternal", kStreamTag);
  if (local_audio_stream_state_.load() == kStopped) {
    ZOC_LOGI("%s is already stop!", kStreamTag);
    return;
  }
  // The added tracks lose their buffered audio but stay in the map, so they are mixed again after
  // the next Start.
  for (auto& entry : map_track_) entry.second->Reset();
  capture_track_->Reset();
  encode_track_->Reset();
  // Counting from zero again makes the next run log its first frames.
  append_capture_data_cnt_.store(0);
  local_audio_stream_process_cnt_ = 0;
  do_mix_audio_data_fail_count_ = 0;
  receive_capture_data_cnt_in_10s_.store(0);
  do_process_cnt_in_10s_ = 0;
  // Zero means that no statistics window is open; ProcessStatistics opens one on its next call.
  window_start_ms_ = 0;
  do_encode_cnt_ = 0;
  encoded_data_callback_cnt_ = 0;
  ulvo_encoded_data_callback_cnt_ = 0;
  local_audio_stream_encode_success_cnt_ = 0;
  {
    std::lock_guard<std::mutex> lock(ear_lock_);
    // Only the switch goes off here. The ear track itself stays, along with the volume set on it.
    ear_monitoring_ = false;
  }
  // Volume, mute and mix mode return to their defaults, so a caller who wants other values must
  // set them again for the next run.
  publish_volume_.SetVolume(100);
  mute_.store(false);
  mix_mode_.store(false);
  encoder_.reset();
  enable_encoder_ = false;
  fec_encoder_.reset();
  packaging_ = false;
  raw_formatter_.Reset();
  processed_formatter_.Reset();
  // These single callbacks are forgotten, while the lists filled by the Add methods are kept for
  // the next run.
  capture_data_callback_.reset();
  encoded_data_callback_.reset();
  packed_data_callback_.reset();
  local_audio_stream_state_.store(kStopped);
  ZOC_LOGI("%s StopInternal OK", kStreamTag);
}

void LocalAudioStream::PauseInternal() {
  ZOC_LOGI("%s PauseInternal", kStreamTag);
  int32_t expected = kStarted;
  // Changes the state only if it is kStarted. A plain store would turn a stopped stream into a
  // paused one, which StartInternal then refuses to start.
  local_audio_stream_state_.compare_exchange_strong(expected, kPaused);
}

void LocalAudioStream::ResumeInternal() {
  ZOC_LOGI("%s ResumeInternal", kStreamTag);
  int32_t expected = kPaused;
  // Only a paused stream is resumed; a stopped one still needs Start and its parameters.
  local_audio_stream_state_.compare_exchange_strong(expected, kStarted);
}

// ------------------------------------------------------------ capture

void LocalAudioStream::OnCaptureData(AudioFrame* frame) {
  // Without a loop nothing would drain the capture track, so the frame is refused instead of
  // stored.
  if (frame == nullptr || !message_looper()) {
    ZOC_LOGE("%s message_looper_ is nullptr!", kStreamTag);
    return;
  }
  receive_capture_data_cnt_in_10s_.fetch_add(1);
  // Read before this frame is written, so the reported level belongs to audio captured earlier.
  statistics_.SetCaptureVolumeLevel(
      static_cast<uint32_t>(AmplitudeToVolumeLevel(capture_track_->GetEnergy() & 0xffff)));
  raw_formatter_.OnCaptureData(frame);
  AppendCaptureData(frame);
  // Posted after the write, so the task finds the audio in place. Exactly one task per accepted
  // frame is what ProcessStatistics relies on to detect overload.
  Post("DoProcess", [](LocalAudioStream& self) { self.DoProcess(); });
}

void LocalAudioStream::AppendCaptureData(AudioFrame* frame) {
  // fetch_add returns the old value; adding 1 gives this frame's own number, starting at 1.
  const int32_t count = append_capture_data_cnt_.fetch_add(1) + 1;
  if (count % kLogPeriod == 1 || count % kLogPeriod == 2) {
    ZOC_LOGI("%s AppendCaptureData append_capture_data_cnt_:%d current frame size:%d", kStreamTag, count,
             frame->data_size);
  }
  bool format_changed = false;
  // The format is also read by the ear monitoring code on other threads, hence the lock. The
  // comparison must come before the new values are stored.
  capture_format_lock_.lock();
  if (capture_sample_rate_ != frame->sample_rate || capture_channels_ != frame->channels) format_changed = true;
  capture_sample_rate_ = frame->sample_rate;
  capture_channels_ = frame->channels;
  capture_bits_ = frame->bits;
  capture_format_lock_.unlock();
  // The controller and the chain are driven from the loop only.
  if (format_changed) {
    // A negative value is raised to 0 first, since casting it to unsigned would give a huge rate.
    const auto rate = static_cast<uint32_t>(std::max(frame->sample_rate, 0));
    const auto channels = static_cast<uint32_t>(std::max(frame->channels, 0));
    // Queued ahead of the DoProcess task that OnCaptureData posts for the same frame.
    Post("SetFormat", [rate, channels](LocalAudioStream& self) { self.effect_controller_.SetFormat(rate, channels); });
  }
  capture_track_->WriteData(frame);
}

void LocalAudioStream::DoProcess() {
  // Only the stopped state ends here. A paused stream goes on, because DoMixAudioData has to throw
  // away the audio that keeps arriving.
  if (local_audio_stream_state_.load() == kStopped) {
    ZOC_LOGI("%s can not work know, paused:%d track size:%d ", kStreamTag, kStopped,
             static_cast<int32_t>(map_track_.size()));
    return;
  }
  ProcessStatistics();
  int32_t got = DoMixAudioData();
  if (got <= 0) {
    ++do_mix_audio_data_fail_count_;
    // Logs the first failure and then one in every kLogPeriod, so a silent source does not flood
    // the log.
    if (do_mix_audio_data_fail_count_ % kLogPeriod == 1) {
      ZOC_LOGW("%s no audio data got from AudioTrack do_mix_audio_data_fail_count_:%d", kStreamTag,
               do_mix_audio_data_fail_count_);
    }
    return;
  }
  // Takes everything that is ready, not one block per task: a captured frame may hold several
  // blocks, and after a delay one task catches up for those behind it, which may then find
  // nothing.
  while (got > 0) {
    // The publish volume acts on the queued frame's copy only after it was
    // queued: it scales what the capture meter sees, never the encoded audio.
    publish_volume_.Process(mix_frame_);
    UpdateCaptureVolumeLevel();
    DoEncode();
    got = DoMixAudioData();
  }
}

void LocalAudioStream::ProcessStatistics() {
  ++local_audio_stream_process_cnt_;
  if (local_audio_stream_process_cnt_ % kLogPeriod == 1 || local_audio_stream_process_cnt_ % kLogPeriod == 2) {
    ZOC_LOGI("%s audio up stream is try to DoProcess local_audio_stream_process_cnt_:%d enable_encoder_:%d",
             kStreamTag, local_audio_stream_process_cnt_, enable_encoder_ ? 1 : 0);
  }
  const uint64_t now = zof_gettickcount();
  if (window_start_ms_ == 0) window_start_ms_ = now;
  ++do_process_cnt_in_10s_;
  // The window closes at the first call past its length, so the elapsed time may be longer than
  // kOverloadWindowMs; the real figure is logged.
  if (now - window_start_ms_ < kOverloadWindowMs) return;
  const int32_t received = receive_capture_data_cnt_in_10s_.load();
  const auto elapsed = static_cast<int32_t>(now - window_start_ms_);
  ZOC_LOGI("%s receive_capture_data_cnt_in_10s_:%d do_process_cnt_in_10s_:%d time_delta:%d", kStreamTag, received,
           do_process_cnt_in_10s_, elapsed);
  // One frame of slack covers a capture already counted whose task is still waiting. With 1000
  // received, 999 processed is accepted and 998 raises the event.
  if (do_process_cnt_in_10s_ < received - 1) {
    AudioEventMessage(AudioEventMessage::kEvent, kEventOverload, kLocalEventTag)
        << "LocalStream: local thread process overload" << " " << "[receive:" << received
        << " do:" << do_process_cnt_in_10s_ << "][time:" << elapsed << "]";
  }
  // All three are restarted together, or the next window would compare counts taken over different
  // spans.
  receive_capture_data_cnt_in_10s_.store(0);
  do_process_cnt_in_10s_ = 0;
  window_start_ms_ = now;
}

int32_t LocalAudioStream::DoMixAudioData() {
  // Blocks are requested in the encoder's own format, so the track reads do the conversion.
  if (enable_encoder_ && encoder_) {
    const AudioEncParams params = encoder_->GetEncParams();
    mix_frame_.sample_rate = params.sample_rate;
    mix_frame_.channels = params.channels;
    mix_frame_.bits = params.bits;
  } else {
    mix_frame_.sample_rate = mix_sample_rate_;
    mix_frame_.channels = mix_channels_;
    mix_frame_.bits = mix_bits_;
  }
  mix_frame_.frame_size_ms = kMixFrameMs;
  mix_frame_.frame_size_desc_byte = false;
  std::shared_ptr<AudioTrackBase> ear;
  bool ear_on = false;
  {
    // Pointer and switch are copied together and the lock is released before the slow work. The
    // copied pointer keeps the track alive even if monitoring is turned off meanwhile.
    std::lock_guard<std::mutex> lock(ear_lock_);
    ear = ear_track_;
    ear_on = ear_monitoring_;
  }
  // Output still waiting in the effect chain goes first, which keeps the audio in order; the
  // capture track is read only when there is none.
  int32_t got = effect_chain_->ReadCachedFrame(mix_frame_);
  if (got <= 0) {
    got = capture_track_->ReadData(mix_frame_, [this](AudioFrame* block) { mix_frame_.CopyFrom(*block); });
    if (got > 0) {
      effect_chain_->Process(mix_frame_);
      // The effects may take in a block without giving one back yet; returning 0 then ends the
      // drain loop in DoProcess.
      if (mix_frame_.data_size <= 0) got = 0;
    }
  }
  // Checked after the read, so audio captured during a pause is discarded and Resume continues
  // with fresh sound instead of a backlog.
  if (local_audio_stream_state_.load() == kPaused) {
    capture_track_->Reset();
    effect_chain_->ResetCache();
    return 0;
  }
  if (got <= 0) return got;
  // In mix mode a block is published only if every added track can contribute to it. Otherwise
  // this block is dropped together with the rest of the captured audio, so the voice does not pile
  // up while the tracks are short.
  if (mix_mode_.load() && !CheckTracksReady()) {
    capture_track_->Reset();
    return 0;
  }
  // Done before the tracks are added, so the ear monitor carries the user's processed voice
  // without the other sources.
  if (ear_on && ear) {
    ear->WriteData(&mix_frame_);
    CheckEarMonitoringRingbufferData(*ear);
  }
  // These receivers get the voice before mixing; those called further down get the full mix, after
  // mute.
  NotifyCallbacks(effect_processed_callbacks_, mix_frame_);
  for (auto& entry : map_track_) {
    entry.second->ReadData(mix_frame_, [this](AudioFrame* block) {
      // Limited to the shorter of the two, so neither buffer is overrun.
      const int32_t bytes = std::min(block->data_size, mix_frame_.data_size);
      MixS16(reinterpret_cast<int16_t*>(mix_frame_.buffer), reinterpret_cast<const int16_t*>(block->buffer), bytes);
    });
  }
  // Blanking comes after all sources are added, so nothing slips past mute. The block is still
  // queued, and the encoder goes on receiving audio, as silence.
  if (mute_.load()) std::memset(mix_frame_.buffer, 0, static_cast<size_t>(mix_frame_.data_size));
  NotifyCallbacks(mixed_data_callbacks_, mix_frame_);
  encode_track_->WriteData(&mix_frame_);
  return got;
}

bool LocalAudioStream::CheckTracksReady() {
  // With no tracks at all, mix mode counts as not ready, and nothing is published.
  if (map_track_.empty()) return false;
  for (auto& entry : map_track_) {
    if (entry.second->AvailableReadDurationInMs() < kMixFrameMs) return false;
  }
  return true;
}

void LocalAudioStream::CheckEarMonitoringRingbufferData(AudioTrackBase& ear) {
  capture_format_lock_.lock();
  // One block less than the size EnableAudioEarMonitoring computes from the same format. The
  // 64-bit cast keeps the product from overflowing.
  const int64_t limit = static_cast<int64_t>(capture_sample_rate_) * capture_channels_ * (kEarBufferBlocks - 1) * 40 /
                        1000;
  capture_format_lock_.unlock();
  // When the reader has fallen this far behind, the backlog is dropped; played out, it would be
  // heard as a long delay.
  if (static_cast<int64_t>(ear.AvailableReadSize()) >= limit) {
    ZOC_LOGE("%s clear ear_monitoring_ring_buffer data", kStreamTag);
    ear.Reset();
  }
}

void LocalAudioStream::UpdateCaptureVolumeLevel() {
  // GetCaptureVolumeLevel reads and resets the meter from the caller's thread.
  std::lock_guard<std::mutex> lock(capture_level_lock_);
  capture_level_.SetFormat(static_cast<uint32_t>(std::max(mix_frame_.sample_rate, 0)),
                           static_cast<uint32_t>(std::max(mix_frame_.channels, 0)));
  // The meter counts 16-bit samples, so the byte size is halved: 1920 bytes are 960 samples.
  capture_level_.Process(reinterpret_cast<const int16_t*>(mix_frame_.buffer), mix_frame_.data_size / 2);
}

void LocalAudioStream::NotifyCallbacks(std::list<std::weak_ptr<AudioFrameCallback>>& callbacks, AudioFrame& frame) {
  for (auto& entry : callbacks) {
    // Receivers get the frame itself and not a copy, so whatever one writes into it is seen by the
    // next and goes on into the published audio. The locked pointer keeps each receiver alive
    // during its call; expired entries are skipped here and removed by RemoveCallback.
    if (std::shared_ptr<AudioFrameCallback> callback = entry.lock()) callback->OnAudioFrame(frame);
  }
}

// ------------------------------------------------------------ tracks, mute, ear

void LocalAudioStream::AddTrack(uint32_t track_id, std::shared_ptr<AudioTrackBase> track) {
  ZOC_LOGI("%s AddTrack track_id:%d", kStreamTag, track_id);
  if (Post("AddTrack", [track_id, track](LocalAudioStream& self) { self.AddTrackInternal(track_id, track); }))
    ZOC_LOGI("%s AddTrack OK", kStreamTag);
}

void LocalAudioStream::RemoveTrack(uint32_t track_id) {
  ZOC_LOGI("%s RemoveTrack track_id:%d", kStreamTag, track_id);
  if (Post("RemoveTrack", [track_id](LocalAudioStream& self) { self.RemoveTrackInternal(track_id); }))
    ZOC_LOGI("%s RemoveTrack OK", kStreamTag);
}

void LocalAudioStream::AddTrackInternal(uint32_t track_id, std::shared_ptr<AudioTrackBase> track) {
  ZOC_LOGI("%s AddTrackInternal track_id:%d", kStreamTag, track_id);
  if (!track) {
    ZOC_LOGE("audio_track is nullptr when AddTrack");
    return;
  }
  // A track added while the stream is muted must start muted too, because MutePublishAudioInternal
  // reached only the tracks present at that time.
  track->SetMute(mute_.load());
  // An id already in use has its track replaced.
  map_track_[track_id] = std::move(track);
  ZOC_LOGI("%s AddTrackInternal OK,current total AudioTrack count:%d", kStreamTag,
           static_cast<int32_t>(map_track_.size()));
}

void LocalAudioStream::RemoveTrackInternal(uint32_t track_id) {
  ZOC_LOGI("%s RemoveTrackInternal track_id:%d", kStreamTag, track_id);
  // An unknown id is logged and changes nothing.
  if (map_track_.erase(track_id) == 0) ZOC_LOGE("%s RemoveTrack error, track_id:%d is not found!", kStreamTag, track_id);
  ZOC_LOGI("%s RemoveTrackInternal OK,current total AudioTrack count:%d", kStreamTag,
           static_cast<int32_t>(map_track_.size()));
}

void LocalAudioStream::SetPublishVolume(int32_t volume) {
  // Posted because DoProcess uses the same volume object on the loop.
  if (Post("SetPublishVolume", [volume](LocalAudioStream& self) { self.publish_volume_.SetVolume(volume); }))
    ZOC_LOGI("%s SetVolume OK", kStreamTag);
}

void LocalAudioStream::MutePublishAudio(bool mute) {
  ZOC_LOGI("%s MuteOutputData mute:%d", kStreamTag, mute ? 1 : 0);
  Post("MutePublishAudio", [mute](LocalAudioStream& self) { self.MutePublishAudioInternal(mute); });
}

void LocalAudioStream::MutePublishAudioInternal(bool mute) {
  ZOC_LOGI("%s MuteOutputDataInternal mute:%d", kStreamTag, mute ? 1 : 0);
  // Sources are muted one by one, and mute_ is kept besides for tracks added later and for
  // blanking the finished block.
  capture_track_->SetMute(mute);
  for (auto& entry : map_track_) entry.second->SetMute(mute);
  // True only on the change from muted to unmuted with an Opus encoder, which then gets the
  // default maximum bitrate for its format. The test needs the old value, so mute_ is stored last.
  if (mute_.load() && !mute && encoder_ && codec_format_ == kAudioCodecOpus) {
    const AudioEncParams params = encoder_->GetEncParams();
    encoder_->SetBitrate(GetDefaultMaxBitrate(params.sample_rate, params.channels));
  }
  mute_.store(mute);
}

void LocalAudioStream::SetEarMonitoringVolume(int32_t volume) {
  Post("SetEarMonitoringVolume", [volume](LocalAudioStream& self) {
    std::lock_guard<std::mutex> lock(self.ear_lock_);
    // The volume can be set before monitoring is enabled; the track is made early to hold it, and
    // EnableAudioEarMonitoring then uses this track as it is.
    if (!self.ear_track_) self.ear_track_ = std::make_shared<AudioTrackBase>(kEarVolumeTrackBytes);
    self.ear_track_->SetVolume(volume);
  });
}

void LocalAudioStream::EnableAudioEarMonitoring(bool enable) {
  ZOC_LOGI("%s EnableAudioEarMonitoring enable:%d", kStreamTag, enable ? 1 : 0);
  capture_format_lock_.lock();
  // At 48 kHz mono each block counts for 48000 * 40 / 1000 = 1920. The format lock is released
  // before ear_lock_ is taken, so the two are never held together here.
  const int32_t bytes = capture_sample_rate_ * capture_channels_ * kEarBufferBlocks * 40 / 1000;
  capture_format_lock_.unlock();
  std::lock_guard<std::mutex> lock(ear_lock_);
  if (enable) {
    // A size of 0 or less, from a format without a usable rate or channel count, is replaced by
    // the fallback.
    if (!ear_track_) ear_track_ = std::make_shared<AudioTrackBase>(bytes > 0 ? bytes : kEarFallbackBytes);
    ear_monitoring_ = true;
  } else {
    ear_monitoring_ = false;
    // Someone may still hold the track from GetEarMonitoringTrack; emptying it first leaves them
    // no old audio to play. The next enable makes a new track.
    if (ear_track_) ear_track_->Reset();
    ear_track_.reset();
  }
}

bool LocalAudioStream::IsEarMonitoringEnabled() {
  std::lock_guard<std::mutex> lock(ear_lock_);
  return ear_monitoring_;
}

std::shared_ptr<AudioTrackBase> LocalAudioStream::GetEarMonitoringTrack() {
  std::lock_guard<std::mutex> lock(ear_lock_);
  // Null until monitoring is enabled or its volume is set, and again after it is disabled.
  return ear_track_;
}

// ------------------------------------------------------------ effects, levels, callbacks

void LocalAudioStream::SetCaptureSpeedRate(float speed) {
  ZOC_LOGI("%s SetCaptureSpeedRate speed_rate:%f", kStreamTag, static_cast<double>(speed));
  Post("SetCaptureSpeedRate", [speed](LocalAudioStream& self) { self.effect_controller_.SetSpeedRate(speed); });
}

void LocalAudioStream::SetCaptureReverbType(int32_t type) {
  ZOC_LOGI("%s SetCaptureReverbType reverb_type:%d", kStreamTag, type);
  Post("SetCaptureReverbType", [type](LocalAudioStream& self) { self.effect_controller_.SetReverbType(type); });
}

void LocalAudioStream::SetCaptureVoiceChanger(int32_t type) {
  ZOC_LOGI("%s SetCaptureVoiceChanger type:%d", kStreamTag, type);
  Post("SetCaptureVoiceChanger", [type](LocalAudioStream& self) { self.effect_controller_.SetVoiceChangerType(type); });
}

void LocalAudioStream::SetSoftwareCaptureVolume(int32_t volume) {
  // Acts at once on the caller's thread and so works without a loop; the track does its own
  // locking.
  capture_track_->SetVolume(volume);
  AudioEventMessage(AudioEventMessage::kEvent, kEventVolume, kLocalEventTag)
      << "LocalStream: set software capture volume" << " " << "[volume:" << volume << "]";
}

int32_t LocalAudioStream::GetSoftwareCaptureVolume() { return capture_track_->GetVolume(); }

void LocalAudioStream::EnableCaptureVolumeEvaluation(bool enable, int32_t interval_ms) {
  ZOC_LOGI("%s EnableCaptureVolumeEvaluation enable:%d interval_ms:%d", kStreamTag, enable ? 1 : 0, interval_ms);
  // The flag only decides whether GetCaptureVolumeLevel reports a value; the meter is fed in
  // either case.
  capture_level_evaluation_.store(enable);
}

int32_t LocalAudioStream::GetCaptureVolumeLevel() {
  if (!capture_level_evaluation_.load()) return 0;
  std::lock_guard<std::mutex> lock(capture_level_lock_);
  // Each read starts the measurement over, so the result covers the audio since the previous call,
  // and two pollers would take readings from each other.
  return static_cast<int32_t>(capture_level_.GetLevelAndReset());
}

void LocalAudioStream::EnableMixMode(bool enable) {
  ZOC_LOGD("%s EnableMixMode:%d ", kStreamTag, enable ? 1 : 0);
  // Takes effect with the next block, without waiting for a task.
  mix_mode_.store(enable);
}

void LocalAudioStream::SetCaptureRawDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s SetCaptureRawDataCallback", kStreamTag);
  Post("SetCaptureRawDataCallback", [callback](LocalAudioStream& self) {
    ZOC_LOGI("%s SetCaptureRawDataCallbackInternal", kStreamTag);
    self.raw_formatter_.SetCallback(callback);
  });
}

void LocalAudioStream::SetCaptureDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s SetCaptureDataCallback", kStreamTag);
  Post("SetCaptureDataCallback", [callback](LocalAudioStream& self) {
    ZOC_LOGI("%s SetCaptureDataCallbackInternal", kStreamTag);
    self.capture_data_callback_ = callback;
    // The formatter is given the callback as well, so replacing or clearing it has to update both
    // places.
    self.processed_formatter_.SetCallback(callback);
  });
}

void LocalAudioStream::SetCaptureRawDataCallbackFormat(const DataCallbackFormat& format) {
  ZOC_LOGI("%s SetCaptureRawDataCallbackFormat [sample rate:%d, channels:%d, frame_length:%d]", kStreamTag,
           format.sample_rate, format.channels, format.length);
  raw_formatter_.SetCallbackFormat(format.sample_rate, format.channels, format.length);
}

void LocalAudioStream::SetLocalProcessedDataCallbackFormat(const DataCallbackFormat& format) {
  ZOC_LOGI("%s SetLocalProcessedDataCallbackFormat [sample rate:%d, channels:%d, frame_length:%d]", kStreamTag,
           format.sample_rate, format.channels, format.length);
  processed_formatter_.SetCallbackFormat(format.sample_rate, format.channels, format.length);
}

void LocalAudioStream::AddEffectProcessedDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s AddEffectProcessedDataCallback %p", kStreamTag, static_cast<void*>(callback.lock().get()));
  // Registration before Init or after UnInit is ignored without an error line.
  if (!message_looper()) return;
  Post("AddEffectProcessedDataCallback", [callback](LocalAudioStream& self) {
    // Removing it first means that a callback added twice is called once per block, now at the end
    // of the list; expired entries go at the same time.
    RemoveCallback(self.effect_processed_callbacks_, callback);
    self.effect_processed_callbacks_.push_back(callback);
  });
}

void LocalAudioStream::RemoveEffectProcessedDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s DeleteEffectProcessedDataCallback %p", kStreamTag, static_cast<void*>(callback.lock().get()));
  if (!message_looper()) return;
  // The list changes on the loop thread, where NotifyCallbacks walks it. The callback can
  // therefore still be called after this method has returned, until the task has run.
  Post("RemoveEffectProcessedDataCallback",
       [callback](LocalAudioStream& self) { RemoveCallback(self.effect_processed_callbacks_, callback); });
}

void LocalAudioStream::AddMixedDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s AddMixedDataCallback %p", kStreamTag, static_cast<void*>(callback.lock().get()));
  if (!message_looper()) return;
  Post("AddMixedDataCallback", [callback](LocalAudioStream& self) {
    // As for the effect-processed list, adding again moves the entry and does not duplicate it.
    RemoveCallback(self.mixed_data_callbacks_, callback);
    self.mixed_data_callbacks_.push_back(callback);
  });
}

void LocalAudioStream::RemoveMixedDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s RemoveMixedDataCallback %p", kStreamTag, static_cast<void*>(callback.lock().get()));
  if (!message_looper()) return;
  Post("RemoveMixedDataCallback",
       [callback](LocalAudioStream& self) { RemoveCallback(self.mixed_data_callbacks_, callback); });
}

std::unique_ptr<StatusBucket> LocalAudioStream::GetStatistics(uint32_t window_seconds) {
  return statistics_.GetStatusBucket(window_seconds);
}

}  // namespace zomirel::audio
