/*
 * Drives one piece of music from decoder to output. StartTask opens a reader or reuses the cache,
 * then two timers take over: DecodeStep lets the reader push frames through OnDecodeData into the
 * cache track, and MixStep moves them through the effect chain into the playout and publish
 * tracks. CheckProgress compares the bytes read with the bytes decoded to report the position,
 * begin another pass or end the music. Public setters mostly post to the loop thread, so playback
 * fields without a lock or atomic belong to that thread. Initialize must run before posted calls
 * have any effect, and Uninitialize drops the tracks.
 */
#include "audio/ZoAudioEngine/core/AudioBGM/AudioBGMPlayer.h"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioBGM/AudioFileReaderFFmpeg.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioEventMessage.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {

constexpr const char* kPlayerTag = "AudioEngine : AudioBGMPlayer";
constexpr const char* kPlayerEventTag = "audio|Event|local|";
constexpr const char* kPlayerThreadName = "AudioBGMPlayerThread";
constexpr const char* kFileScheme = "file://";
// Less than one frame left in the playout track: it has drained.
constexpr uint32_t kDrainedFreeBytes = AudioBGMPlayer::kOutputTrackBytes - (AudioBGMPlayer::kFrameBytes - 1);
// Counted in decoded frames: the first one is logged, then one in every 1000.
constexpr int32_t kDecodeLogEvery = 1000;

}  // namespace

// The constructor is private so that a shared_ptr owns the player from the start; Post and the
// timers rely on shared_from_this and weak_from_this.
std::shared_ptr<AudioBGMPlayer> AudioBGMPlayer::Create() {
  return std::shared_ptr<AudioBGMPlayer>(new AudioBGMPlayer());
}

AudioBGMPlayer::AudioBGMPlayer()
    : cache_track_(std::make_unique<AudioTrackBase>(kCacheBytes)),
      publish_track_(std::make_shared<AudioTrackBase>(kOutputTrackBytes)),
      playout_track_(std::make_shared<AudioTrackBase>(kOutputTrackBytes)),
      work_frame_(kFrameBytes),
      speed_frame_(kFrameBytes),
      effect_chain_(std::make_shared<AudioEffectChain>()) {
  work_frame_.sample_rate = kSampleRate;
  work_frame_.channels = kChannels;
  work_frame_.bits = kBits;
  work_frame_.frame_size_ms = 20;
  ZOC_LOGI("%s Construct", kPlayerTag);
}

AudioBGMPlayer::~AudioBGMPlayer() { ZOC_LOGI("%s DeConstruct", kPlayerTag); }

std::shared_ptr<MessageLoop> AudioBGMPlayer::loop() {
  std::lock_guard<std::mutex> lock(loop_mutex_);
  return loop_;
}

// The task holds a strong reference, so the player outlives whatever is still queued. The
// initialized check sits inside the task, not at the call, so that a call made right after
// Initialize is judged when its turn comes, behind the initializing task.
void AudioBGMPlayer::Post(std::function<void(AudioBGMPlayer&)> work, bool checked) {
  std::shared_ptr<MessageLoop> loop = this->loop();
  if (!loop) {
    ZOC_LOGE("%s Not Initialize!!", kPlayerTag);
    return;
  }
  loop->PostTask([self = shared_from_this(), work = std::move(work), checked] {
    if (checked && !self->initialized_.load()) {
      ZOC_LOGE("%s Not Initialize!!", kPlayerTag);
      return;
    }
    work(*self);
  });
}

// Multiplies before dividing so that no precision is lost: 20 ms gives 20 * 48000 * 2 * 2 / 1000 =
// 3840 bytes, one frame, and 1 ms is 192 bytes.
int64_t AudioBGMPlayer::MsToBytes(int64_t ms) const {
  return ms * kSampleRate * kChannels * (kBits / 8) / 1000;
}

void AudioBGMPlayer::Initialize() {
  ZOC_LOGI("%s Initialize begin", kPlayerTag);
  std::shared_ptr<MessageLoop> loop = MessageLoop::Create(kPlayerThreadName);
  std::shared_ptr<MessageLoop> previous;
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    // Swapped under the lock, but the old loop is told to quit outside it, so loop() callers are
    // not held up by that.
    previous = std::exchange(loop_, loop);
  }
  if (previous) previous->Quit();
  Post(
      [weak_loop = std::weak_ptr<MessageLoop>(loop)](AudioBGMPlayer& self) {
        self.decode_timer_ = PeriodicTimer::Create(weak_loop);
        self.mix_timer_ = PeriodicTimer::Create(weak_loop);
        self.path_.clear();
        self.initialized_ = true;
      },
      false);
  ZOC_LOGI("%s Initialize end", kPlayerTag);
}

void AudioBGMPlayer::Uninitialize() {
  ZOC_LOGI("%s Uninitialize begin", kPlayerTag);
  std::shared_ptr<MessageLoop> loop = this->loop();
  if (!loop) return;
  // Shared because a promise cannot be copied while std::function needs a copyable callable, and
  // because on the player's own thread this method returns before the task runs.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Post(
      [done](AudioBGMPlayer& self) {
        self.Teardown();
        done->set_value();
      },
      false);
  // Waiting here on the loop thread would block the very thread that has to run the teardown.
  if (loop->IsCurrentThread()) return;
  // The teardown runs behind what is queued; then the thread is ended and
  // joined here rather than left to whichever task lets go of the player.
  finished.wait();
  {
    std::lock_guard<std::mutex> lock(loop_mutex_);
    // A concurrent Initialize may have put a new loop in place by now; that one must stay.
    if (loop_ == loop) loop_.reset();
  }
  loop.reset();
}

void AudioBGMPlayer::Teardown() {
  reader_.reset();
  StopTimers();
  cache_track_.reset();
  {
    // The volume setters and track getters run on other threads and take this mutex. A consumer
    // that already fetched a track keeps it alive through its own shared_ptr.
    std::lock_guard<std::mutex> lock(tracks_mutex_);
    publish_track_.reset();
    playout_track_.reset();
  }
  cycles_ = 0;
  publish_mute_duration_ = 0;
  path_.clear();
  decode_finished_ = false;
  initialized_ = false;
  if (std::shared_ptr<MessageLoop> loop = this->loop()) loop->Quit();
  ZOC_LOGI("%s Uninitialize end, %p", kPlayerTag, static_cast<void*>(this));
}

// The id and the listener change under one lock, so a report never pairs a new listener with an
// old id. The listener is held weakly and its owner decides how long it lives.
void AudioBGMPlayer::SetNotifyCallback(int64_t id, std::weak_ptr<AudioBGMNotifyCallback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  music_id_ = id;
  callback_ = std::move(callback);
}

// Hands out a strong reference and releases the mutex before the caller uses it, so a listener may
// call SetNotifyCallback from inside a notification.
std::shared_ptr<AudioBGMNotifyCallback> AudioBGMPlayer::Callback(int64_t* id) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  *id = music_id_;
  return callback_.lock();
}

// The result says nothing about whether the music plays: a file that fails to open is reported
// later through OnPlayStart with kOpenFailedCode. The fields are copied because the task runs
// after the caller's object may be gone.
bool AudioBGMPlayer::StartPlay(const AudioBGMParam& param) {
  AudioBGMParam copy;
  copy.path = param.path;
  copy.loop_count = param.loop_count;
  copy.publish = param.publish;
  copy.is_short_file = param.is_short_file;
  Post([copy](AudioBGMPlayer& self) { self.StartTask(copy); });
  return true;
}

void AudioBGMPlayer::Stop() {
  Post([](AudioBGMPlayer& self) { self.StopTask(); });
}

void AudioBGMPlayer::Pause() {
  Post([](AudioBGMPlayer& self) {
    ZOC_LOGI("%s Pause", kPlayerTag);
    int32_t playing = kPlaying;
    // The exchange succeeds only from playing, so pausing a stopped or idle player changes
    // nothing. Resume mirrors this and acts only on a paused one.
    self.current_state_.compare_exchange_strong(playing, kPaused);
  });
}

void AudioBGMPlayer::Resume() {
  Post([](AudioBGMPlayer& self) {
    ZOC_LOGI("%s Resume", kPlayerTag);
    int32_t paused = kPaused;
    self.current_state_.compare_exchange_strong(paused, kPlaying);
  });
}

void AudioBGMPlayer::SetLocalAudioStarted(bool started) {
  Post([started](AudioBGMPlayer& self) { self.local_audio_started_ = started; });
}

void AudioBGMPlayer::SeekToTime(uint64_t ms) {
  Post([ms](AudioBGMPlayer& self) {
    ZOC_LOGI("%s SeekToTime = %llu", kPlayerTag, static_cast<unsigned long long>(ms));
    self.SeekToTimeInternal(static_cast<int32_t>(static_cast<uint32_t>(ms)));
  });
}

void AudioBGMPlayer::SeekPosition(uint64_t bytes) {
  Post([bytes](AudioBGMPlayer& self) {
    // Checked on the loop thread because StartInternal decides there whether the file is held,
    // possibly in a task queued just before this one.
    if (!self.is_short_file_.load()) {
      ZOC_LOGE("%s SeekPosition only available when is_short_file_ is true", kPlayerTag);
      return;
    }
    ZOC_LOGI("%s SeekPosition = %llu", kPlayerTag, static_cast<unsigned long long>(bytes));
    // Capped first, since a larger unsigned value would turn negative in the cast.
    self.SeekPositionInternal(static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX)));
  });
}

// Stored as given; ClampRange fits the range to the file at the next start, when the duration is
// known. Stop sets both ends back to 0, so a range has to be set again after it and posted ahead
// of StartPlay to shape that start.
void AudioBGMPlayer::SetPlayTimeRange(int64_t start_ms, int64_t end_ms) {
  Post([start_ms, end_ms](AudioBGMPlayer& self) {
    self.start_time_ = start_ms;
    self.end_time_ = end_ms;
  });
}

// Goes straight to the track under the mutex instead of through the loop, so it also works before
// Initialize. After the teardown there is no track and the call does nothing.
void AudioBGMPlayer::SetPlayoutVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  if (playout_track_) playout_track_->SetVolume(volume);
}

void AudioBGMPlayer::SetPublishVolume(int32_t volume) {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  if (publish_track_) publish_track_->SetVolume(volume);
}

void AudioBGMPlayer::SetPitch(float pitch) {
  const float clamped = std::clamp(pitch, -1.0f, 1.0f);
  Post([clamped](AudioBGMPlayer& self) { self.effect_chain_->SetPitch(kSampleRate, kChannels, clamped); });
}

// Any nonzero target selects MixPlayoutOnlySpeed in the mix step; 0 selects MixFrame, which feeds
// the processed audio to both outputs.
void AudioBGMPlayer::SetSpeedRate(int32_t target, float rate) {
  ZOC_LOGI("%s AudioBGMPlayer SetSpeedRate speed_rate: %f", "AudioEngine:", static_cast<double>(rate));
  const float clamped = std::clamp(rate, 0.5f, 2.0f);
  Post([target, clamped](AudioBGMPlayer& self) {
    self.playout_only_speed_ = target != 0;
    self.effect_chain_->SetSpeedRate(kSampleRate, kChannels, clamped);
  });
}

void AudioBGMPlayer::SetVoiceChangerType(int32_t type) {
  Post([type](AudioBGMPlayer& self) { self.effect_chain_->SetVoiceChangerType(type, kSampleRate, kChannels); });
}

void AudioBGMPlayer::SetReverbType(int32_t type) {
  Post([type](AudioBGMPlayer& self) { self.effect_chain_->SetReverbType(type, kSampleRate, kChannels); });
}

// A single pending request, used up by the next WriteMuteDataToPublish, which is reached only from
// the playout-only speed path while publishing is active.
void AudioBGMPlayer::SetPublishMuteDuration(uint64_t ms) { publish_mute_duration_ = ms; }

std::shared_ptr<AudioTrackBase> AudioBGMPlayer::GetPlayoutTrack() {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  return playout_track_;
}

std::shared_ptr<AudioTrackBase> AudioBGMPlayer::GetPublishTrack() {
  std::lock_guard<std::mutex> lock(tracks_mutex_);
  return publish_track_;
}

int64_t AudioBGMPlayer::GetTotalDurationInMs() {
  ZOC_LOGI("%s GetTotalDurationInMs no parameter", kPlayerTag);
  return duration_.load();
}

// A range of 1000 to 3000 ms gives 384000 bytes. An end of 0 turns into the file's duration only
// when a start clamps the range.
int64_t AudioBGMPlayer::GetPlayRangeSizeInBytes() { return MsToBytes(end_time_.load() - start_time_.load()); }

std::string AudioBGMPlayer::RemoveFileScheme(const std::string& path) {
  return path.rfind(kFileScheme, 0) == 0 ? path.substr(std::char_traits<char>::length(kFileScheme)) : path;
}

// Opens a reader of its own and does so on the calling thread, so playback and reader_ are
// untouched but the caller waits for the open.
int64_t AudioBGMPlayer::GetDurationByPath(const std::string& path) {
  ZOC_LOGI("%s GetDurationByPath", kPlayerTag);
  AudioFileReaderFFmpeg reader;
  if (!reader.Open(RemoveFileScheme(path))) {
    ZOC_LOGE("%s GetDurationByPath open failed, duration = 0", kPlayerTag);
    return -1;
  }
  const int64_t duration = reader.GetDuration();
  ZOC_LOGI("%s GetDurationByPath open, duration = %d", kPlayerTag, static_cast<int>(duration));
  return duration;
}

// Memory can serve a start only if the same path string was decoded through to its end of file
// from 0 ms. A cache begun at a range's start or a seek target, or cut short by the range's end,
// fails this. ResetBuffers clears cache_complete_, so a start after Stop opens the file again,
// while one after a natural end can replay.
bool AudioBGMPlayer::CanReplay(const std::string& path) const {
  return !path_.empty() && path_ == path && is_short_file_.load() && cache_complete_ && cache_origin_ms_ == 0;
}

void AudioBGMPlayer::StartTask(const AudioBGMParam& param) {
  ZOC_LOGI("%s StartPlay = %s, cycle = %d enable_publish_:%d is_short_file_:%d current_state_:%d", kPlayerTag,
           param.path.c_str(), cycles_.load(), param.publish ? 1 : 0, param.is_short_file ? 1 : 0,
           current_state_.load());
  // The cache track is created only in the constructor and dropped by Teardown.
  if (!cache_track_) {
    ZOC_LOGE("%s Not Initialize!!", kPlayerTag);
    return;
  }
  current_state_ = kPlaying;
  cycles_ = param.loop_count;
  enable_publish_ = param.publish;
  if (CanReplay(param.path)) {
    ClampRange();
    // The cache starts at the file's start: the range's start is a byte
    // offset into it, and progress needs no further offset.
    start_offset_ = 0;
    // Repeats return to this byte, so they begin at the range's start and not at the start of the
    // file.
    pass_start_bytes_ = MsToBytes(start_time_.load());
    SeekPositionInternal(pass_start_bytes_);
    NotifyStartMix();
    return;
  }
  if (!path_.empty()) ResetBuffers();
  path_ = param.path;
  is_short_file_ = param.is_short_file;
  if (param.is_short_file) {
    // Sizes the cache in whole frames plus one, because StartInternal needs the total to be
    // strictly below the free space. For 30010 ms this is 1500 * 3840 + 3840 = 5763840 bytes
    // against a total of 5761920. A failed probe asks for one frame, which grows nothing, and
    // StartInternal then reports the failed open.
    const int64_t duration = GetDurationByPath(param.path);
    const int64_t wanted = duration < 0 ? kFrameBytes : duration / 20 * kFrameBytes + kFrameBytes;
    // Only grown, and only up to the cap: an hour-long "short" file streams.
    if (wanted > cache_capacity_ && wanted <= kMaxWholeFileCacheBytes) {
      if (cache_track_->AdjustBufferSize(static_cast<int32_t>(wanted)) > 0) {
        // Recorded only when the track reports a positive result, so that the field follows the
        // real size.
        cache_capacity_ = static_cast<int32_t>(wanted);
      }
    }
  }
  StartInternal(path_);
}

// An end of 0 or less means the end of the file. With a duration of 10000 and a start of 2000, an
// end of 0 becomes 10000, 15000 becomes 10000, and 1000 is raised to 2000, which leaves an empty
// range.
void AudioBGMPlayer::ClampRange() {
  const int64_t duration = duration_.load();
  const int64_t start = std::clamp<int64_t>(start_time_.load(), 0, duration);
  const int64_t end = end_time_.load();
  start_time_ = start;
  end_time_ = end <= 0 ? duration : (end < start ? start : std::min(end, duration));
}

void AudioBGMPlayer::StartInternal(const std::string& path) {
  ZOC_LOGI("%s StartInternal url = %s", kPlayerTag, path.c_str());
  reader_ = std::make_unique<AudioFileReaderFFmpeg>();
  reader_->SetCallback(this);
  if (!reader_->Open(RemoveFileScheme(path))) {
    // Nothing of an earlier piece may go on running into an end report, and
    // no seek may find a reader to restart.
    StopTimers();
    reader_.reset();
    decode_finished_ = false;
    NotifyError("StartInternal failed", kOpenFailedCode, "audio_reader open failed!", true);
    return;
  }
  // The byte arithmetic everywhere assumes the fixed output format, so the reader must convert to
  // it before anything is decoded.
  reader_->SetOutputFormat(kSampleRate, kChannels);
  duration_ = reader_->GetDuration();
  total_size_ = MsToBytes(duration_.load());
  start_offset_ = 0;
  // The caller's flag is replaced by what really fits. A 10 s file needs 1920000 bytes and is held
  // in the default 3840000 even if not declared short, while a declared one beyond the cap
  // streams. This counts on the cache having been emptied of an earlier piece.
  is_short_file_ = total_size_.load() < static_cast<int64_t>(cache_track_->AvailableWriteSize());
  ClampRange();
  ZOC_LOGI(
      "%s StartInternal: path = %s, duration = %ld, totalsize = %lu, bits = %d, sampleRate = %d, channels = %d, "
      "startTime = %ld, endTime = %ld enable_bgm_cache_:%d",
      kPlayerTag, path.c_str(), static_cast<long>(duration_.load()), static_cast<unsigned long>(total_size_.load()),
      kBits, kSampleRate, kChannels, static_cast<long>(start_time_.load()), static_cast<long>(end_time_.load()),
      is_short_file_.load() ? 1 : 0);
  if (start_time_.load() > 0) {
    reader_->Seek(static_cast<uint64_t>(start_time_.load()));
    // The cache counts from the range's start; this offset turns its byte counts back into
    // positions in the file.
    start_offset_ = MsToBytes(start_time_.load());
  }
  cache_origin_ms_ = start_time_.load();
  cache_complete_ = false;
  // The first cached byte is already the range's start, so a repeat of a held file goes back to 0.
  pass_start_bytes_ = 0;
  StartDecodeTimer();
  StartMixTimer();
  decode_finished_ = false;
  decoded_bytes_ = 0;
  cache_track_->ResetReadBytes();
  NotifyStartMix();
}

void AudioBGMPlayer::StartDecodeTimer() {
  if (!decode_timer_) return;
  const int32_t interval = is_short_file_.load() ? kCachedTimerMs : kStreamTimerMs;
  ZOC_LOGI("%s StartDecodeByTimer...timer_interval_ %d", kPlayerTag, interval);
  // Stopped first so that a running timer picks up the new interval. The callback holds the player
  // weakly, since the player owns the timer and a strong reference would form a cycle.
  decode_timer_->Stop();
  decode_timer_->Start(interval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Post([](AudioBGMPlayer& player) { player.DecodeStep(); }, false);
  });
}

void AudioBGMPlayer::StartMixTimer() {
  if (!mix_timer_) return;
  const int32_t interval = is_short_file_.load() ? kCachedTimerMs : kStreamTimerMs;
  mix_timer_->Stop();
  mix_timer_->Start(interval, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->MixStep();
  });
}

void AudioBGMPlayer::StopTimers() {
  if (decode_timer_) decode_timer_->Stop();
  if (mix_timer_) mix_timer_->Stop();
}

// Steps already queued can still run after the timer stops or after a teardown, hence the checks
// on entry.
void AudioBGMPlayer::DecodeStep() {
  if (!cache_track_) return;
  if (current_state_.load() == kStopped) {
    ZOC_LOGI("%s Decode Stop...", kPlayerTag);
    // StopTask leaves the decode timer running; its next step ends it here.
    if (decode_timer_) decode_timer_->Stop();
    return;
  }
  // A streamed file waits until the largest frame seen so far would fit, starting from an assumed
  // 46080 bytes. A held file needs no such wait because its whole length was checked against the
  // cache.
  if (!is_short_file_.load() && cache_track_->AvailableWriteSize() < static_cast<uint32_t>(largest_frame_)) return;
  if (decode_finished_ || current_state_.load() == kPaused || !reader_) return;
  reader_->Decode();
}

void AudioBGMPlayer::OnDecodeData(AudioFrame* frame) {
  if (frame == nullptr) {
    ZOC_LOGE("%s OnDecodedData audio_data is NULL", kPlayerTag);
    return;
  }
  if (decoded_frames_++ % kDecodeLogEvery == 0) {
    ZOC_LOGI("%s OnDecodedData audio_data: buffer_len = %lu", kPlayerTag, static_cast<unsigned long>(frame->data_size));
  }
  decoded_bytes_ += frame->data_size;
  // Raised before later steps test for room, so one big frame makes them all wait for at least
  // that much space.
  largest_frame_ = std::max(largest_frame_, frame->data_size);
  cache_track_->WriteData(frame);
  const int64_t end = end_time_.load();
  const int64_t total = total_size_.load();
  // Ends decoding once the range's end is passed. With a duration of 10000 ms, a total of 1920000
  // bytes and an end of 4000, 768000 bytes give exactly 4000 and go on; the next 3840 give 4020
  // and finish. This does not mark the cache complete, as the file's end was not reached.
  if (end > 0 && total > 0 && duration_.load() * (decoded_bytes_ + start_offset_) / total > end) {
    decode_finished_ = true;
  }
  if (pending_skip_ > 0 && is_short_file_.load()) {
    // Pays off a byte seek that went beyond the decoded audio: newly written data is skipped until
    // the debt is 0, and MixStep stays silent until then.
    pending_skip_ -= cache_track_->MoveReadPosition(static_cast<int32_t>(std::min<int64_t>(pending_skip_, INT32_MAX)));
  }
}

// Reported as an end with the reader's code, since the start has already been announced.
void AudioBGMPlayer::OnDecodeError(int32_t code, const std::string& message) {
  if (decode_timer_) decode_timer_->Stop();
  NotifyError("decode error code", code, message, false);
  decode_finished_ = true;
}

void AudioBGMPlayer::OnDecodeEndOfFile() {
  ZOC_LOGI("%s decode end", kPlayerTag);
  if (decode_timer_) decode_timer_->Stop();
  decode_finished_ = true;
  // A streamed file also arrives here, but its cache held only a moving part of it.
  cache_complete_ = is_short_file_.load();
}

bool AudioBGMPlayer::PublishActive() const { return enable_publish_.load() && local_audio_started_.load(); }

// The smaller of the two, so that a frame fits in both tracks or is held back from both. A publish
// track that is not being fed must not stall the playout.
uint32_t AudioBGMPlayer::WritableSize() {
  uint32_t size = playout_track_->AvailableWriteSize();
  if (PublishActive()) size = std::min(size, publish_track_->AvailableWriteSize());
  return size;
}

void AudioBGMPlayer::MixStep() {
  if (!cache_track_ || !playout_track_ || current_state_.load() != kPlaying || pending_skip_ != 0) return;
  // Fills the outputs as far as whole frames fit, up to 20 frames or 400 ms in an empty track.
  // Zero bytes means there is nothing to mix yet.
  while (WritableSize() >= static_cast<uint32_t>(kFrameBytes)) {
    const int32_t bytes = playout_only_speed_ ? MixPlayoutOnlySpeed() : MixFrame();
    if (bytes == 0) break;
  }
  CheckProgress();
}

int32_t AudioBGMPlayer::MixFrame() {
  // Frames the effect chain has already finished go out before new input is read; otherwise audio
  // would leave out of order.
  if (effect_chain_->ReadCachedFrame(work_frame_) > 0) {
    WriteToTracks(work_frame_);
    return work_frame_.data_size;
  }
  return cache_track_->ReadData(work_frame_, [this](AudioFrame* frame) {
    if (frame == nullptr || frame->data_size <= 0) return;
    effect_chain_->Process(*frame);
    WriteToTracks(*frame);
  });
}

// The publish track gets each frame as it comes from the cache, before Process changes it, so it
// keeps the original speed and carries no effect. Only the playout gets the processed frame and
// the further ones the chain yields.
int32_t AudioBGMPlayer::MixPlayoutOnlySpeed() {
  int32_t total = 0;
  while (playout_track_->AvailableWriteSize() > static_cast<uint32_t>(kFrameBytes) &&
         effect_chain_->ReadCachedFrame(work_frame_) > 0) {
    playout_track_->WriteData(&work_frame_);
    total += work_frame_.data_size;
  }
  // Stops before reading the cache: a frame taken now would have no room in the playout track.
  if (playout_track_->AvailableWriteSize() < static_cast<uint32_t>(kFrameBytes)) return total;
  const int32_t read = cache_track_->ReadData(work_frame_, [this, &total](AudioFrame* frame) {
    if (frame == nullptr || frame->data_size <= 0) return;
    if (PublishActive()) {
      if (publish_mute_duration_.load() > 0) WriteMuteDataToPublish(frame);
      publish_track_->WriteData(frame);
    }
    effect_chain_->Process(*frame);
    if (frame->data_size > 0) {
      playout_track_->WriteData(frame);
      total += frame->data_size;
    }
    while (playout_track_->AvailableWriteSize() > static_cast<uint32_t>(kFrameBytes) &&
           effect_chain_->ReadCachedFrame(speed_frame_) > 0) {
      playout_track_->WriteData(&speed_frame_);
      total += speed_frame_.data_size;
    }
  });
  // The effect may take in a frame without giving one back yet. Counting the bytes read keeps
  // MixStep from mistaking that for an empty cache.
  return std::max(total, read);
}

void AudioBGMPlayer::WriteMuteDataToPublish(const AudioFrame* frame) {
  if (frame == nullptr) {
    ZOC_LOGE("%s audio_data is nullptr in WriteMuteDataToPublish!", kPlayerTag);
    return;
  }
  if (frame->data_size > 0 && frame->sample_rate > 0 && frame->channels > 0 && frame->bits > 0) {
    const int64_t wanted = static_cast<int64_t>(publish_mute_duration_.load()) * frame->sample_rate *
                           frame->channels * (frame->bits / 8) / 1000;
    // At most one full track of silence: 100 ms is 19200 bytes, or five frames of 3840, while
    // anything over 400 ms is cut to 76800.
    const int64_t mute_bytes = std::min<int64_t>(wanted, kOutputTrackBytes);
    AudioFrame silence(frame->data_size);
    silence.CopyInfoFrom(*frame);
    silence.data_size = frame->data_size;
    // Silence is begun only if all of it fits. Whole frames are written, so the last may overshoot
    // the wanted length, and the loop checks for room again before each further one.
    if (mute_bytes > 0 && publish_track_->AvailableWriteSize() >= static_cast<uint64_t>(mute_bytes)) {
      int64_t written = 0;
      do {
        publish_track_->WriteData(&silence);
        written += silence.data_size;
      } while (written < mute_bytes && publish_track_->AvailableWriteSize() >= static_cast<uint32_t>(silence.data_size));
    }
  }
  // Cleared whether or not silence was written, so a request is tried once.
  publish_mute_duration_ = 0;
}

void AudioBGMPlayer::WriteToTracks(AudioFrame& frame) {
  playout_track_->WriteData(&frame);
  if (PublishActive()) publish_track_->WriteData(&frame);
}

void AudioBGMPlayer::CheckProgress() {
  const auto read = static_cast<int64_t>(cache_track_->GetReadBytes());
  int64_t limit = decoded_bytes_;
  // A replay from memory holds the whole file: the range's end is where it stops.
  if (cache_complete_ && end_time_.load() < duration_.load()) {
    // Counted from the cache's first byte: an end of 4000 ms with an origin of 0 stops at 768000.
    limit = std::min(limit, MsToBytes(end_time_.load() - cache_origin_ms_));
  }
  // A remainder shorter than one frame counts as played. With 10000 bytes decoded, 3840 read is
  // not the end (7679), but 7680 read is (11519).
  if (decode_finished_ && read + (kFrameBytes - 1) >= limit) {
    CheckToEndBgm();
    return;
  }
  progress_tick_ = (progress_tick_ + 1) % kProgressTicks;
  const int64_t total = total_size_.load();
  // Sent on one tick in 20. For a 10000 ms file of 1920000 bytes, 384000 read plus an offset of
  // 192000 gives 3000 ms.
  if (progress_tick_ == 1 && total > 0) NotifyProgress(duration_.load() * (read + start_offset_) / total);
}

void AudioBGMPlayer::CheckToEndBgm() {
  // The count is of extra passes, so 2 plays three times. A negative count moves away from 0 and
  // keeps repeating.
  if (cycles_.load() != 0) {
    if (is_short_file_.load()) {
      const auto read = static_cast<int64_t>(cache_track_->GetReadBytes());
      // A negative move that rewinds within memory; the decoder is not needed again.
      cache_track_->MoveReadPosition(static_cast<int32_t>(pass_start_bytes_ - read));
    } else {
      // A streamed pass has to be decoded anew, so the byte counters, the offset and the reader's
      // position all go back together, and the timer that stopped at the end of file is started
      // again.
      decode_finished_ = false;
      decoded_bytes_ = 0;
      cache_track_->ResetReadBytes();
      if (reader_) reader_->Seek(static_cast<uint64_t>(start_time_.load()));
      start_offset_ = MsToBytes(start_time_.load());
      StartDecodeTimer();
    }
    cycles_ = cycles_.load() - 1;
    NotifyProgress(duration_.load());
    return;
  }
  if (decode_timer_) decode_timer_->Stop();
  // The cache is used up but the listener still hears what is queued. Later ticks return here
  // until the playout track has drained, so the end is not reported early.
  if (playout_track_->AvailableWriteSize() < kDrainedFreeBytes) return;
  // Set before the callback, so a listener that asks for the state already sees it stopped. The
  // cache is left filled for CanReplay.
  current_state_ = kStopped;
  if (mix_timer_) mix_timer_->Stop();
  int64_t id = 0;
  if (auto callback = Callback(&id)) {
    NotifyProgress(duration_.load());
    callback->OnPlayEnd(id, 0, "");
  }
  ZOC_LOGI("%s OnPlayEnd", kPlayerTag);
}

void AudioBGMPlayer::NotifyProgress(int64_t position) {
  // Kept even without a listener, for GetCurrentPositionInMs and for the same-position test in
  // SeekToTimeInternal.
  position_ = position;
  int64_t id = 0;
  if (auto callback = Callback(&id)) callback->OnPlayProgress(id, position, duration_.load());
}

// Works by seeking the reader and decoding again, for held files too. The target is kept within 0
// and the duration, and a seek to the last reported position is ignored.
void AudioBGMPlayer::SeekToTimeInternal(int32_t ms) {
  const int64_t t = ms < 0 ? 0 : std::min<int64_t>(ms, duration_.load());
  if (t == position_.load() || !reader_ || !cache_track_) return;
  ZOC_LOGI("%s ffmpeg Seek time=%d", kPlayerTag, static_cast<int>(t));
  const bool result = reader_->Seek(static_cast<uint64_t>(t));
  ZOC_LOGI("%s ffmpeg Seek success result=%d", kPlayerTag, result ? 1 : 0);
  start_offset_ = MsToBytes(t);
  ResetBuffers();
  // The cache now begins at the target, so CanReplay will refuse it unless the target was 0.
  cache_origin_ms_ = t;
  // Needed because the decode timer may have stopped at the end of the file.
  StartDecodeTimer();
}

void AudioBGMPlayer::SeekPositionInternal(int64_t bytes) {
  if (!cache_track_) return;
  // Whole frames only, so that the two channels never swap.
  const int64_t target = bytes / (kChannels * kBits / 8) * (kChannels * kBits / 8);
  const int64_t read_position = cache_track_->GetReadPosition();
  const int64_t move = target - read_position;
  const int32_t moved = cache_track_->MoveReadPosition(static_cast<int32_t>(std::clamp<int64_t>(move, INT32_MIN, INT32_MAX)));
  // What could not be skipped yet is left to OnDecodeData. If the target is 576000 and the track
  // moves only 384000 from 0, 192000 bytes remain to be skipped.
  pending_skip_ = cache_track_->GetWritePosition() > target ? 0 : std::max<int64_t>(move - moved, 0);
  // Audio from before the seek, queued in the outputs or inside the effects, must not be heard
  // after it.
  if (playout_track_) playout_track_->Reset();
  if (publish_track_) publish_track_->Reset();
  effect_chain_->ResetCache();
  // Both timers may have stopped at the end of an earlier play, which is how a replay gets going
  // again.
  StartDecodeTimer();
  StartMixTimer();
}

// Leaves the reader, the timers, start_offset_ and cache_origin_ms_ alone; a caller that moves the
// reader has to set those itself. The decoded and read counters are zeroed together because
// CheckProgress compares them.
void AudioBGMPlayer::ResetBuffers() {
  if (cache_track_) cache_track_->Reset();
  if (playout_track_) playout_track_->Reset();
  if (publish_track_) publish_track_->Reset();
  effect_chain_->ResetCache();
  decode_finished_ = false;
  decoded_bytes_ = 0;
  pending_skip_ = 0;
  pass_start_bytes_ = 0;
  cache_complete_ = false;
  if (cache_track_) cache_track_->ResetReadBytes();
}

// Sends no end report: OnPlayEnd comes from a natural end or a decode error. With the duration at
// 0, a later time seek can only aim at 0.
void AudioBGMPlayer::StopTask() {
  if (current_state_.load() == kStopped) {
    ZOC_LOGE("%s is already Stop", kPlayerTag);
    return;
  }
  ZOC_LOGI("%s Stop begin", kPlayerTag);
  current_state_ = kStopped;
  ResetBuffers();
  {
    AudioEventMessage event(AudioEventMessage::kEvent, kEventStopMix, kPlayerEventTag);
    event << "AudioBGM: stop mix bgm to play" << " " << "[sample_rate:" << kSampleRate << " channels:" << kChannels
          << " bits:" << kBits << "]";
  }
  decoded_frames_ = 0;
  start_time_ = 0;
  end_time_ = 0;
  total_size_ = 0;
  duration_ = 0;
  ZOC_LOGI("%s Stop end", kPlayerTag);
}

// Shared by a fresh open and a replay from memory, so the listener gets the same start report for
// both.
void AudioBGMPlayer::NotifyStartMix() {
  {
    AudioEventMessage event(AudioEventMessage::kEvent, kEventStartMix, kPlayerEventTag);
    event << "AudioBGM: start mix bgm to play" << " " << "[sample_rate:" << kSampleRate << " channels:" << kChannels
          << " bits:" << kBits << "]";
  }
  int64_t id = 0;
  if (auto callback = Callback(&id)) callback->OnPlayStart(id, 0, "");
}

// A failed open answers the start request through OnPlayStart; a failure during playback goes to
// OnPlayEnd. The event is recorded even when no listener is left.
void AudioBGMPlayer::NotifyError(const char* message, int32_t code, const std::string& reason, bool as_start) {
  ZOC_LOGE("%s %s: %d, %s", kPlayerTag, message, code, reason.c_str());
  {
    AudioEventMessage event(AudioEventMessage::kEvent, kEventPlayError, kPlayerEventTag);
    event << "AudioBGM: play error" << " " << "[msg:" << message << " reason:" << reason << " err:" << code << "]";
  }
  int64_t id = 0;
  if (auto callback = Callback(&id)) {
    if (as_start) {
      callback->OnPlayStart(id, code, reason);
    } else {
      callback->OnPlayEnd(id, code, reason);
    }
  }
}

}  // namespace zomirel::audio
